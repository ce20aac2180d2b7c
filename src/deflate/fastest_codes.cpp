// Length-limited canonical codes for the fastest level. The exact order of
// the index sort (including how it orders equal weights) decides which of
// several equally long symbols go deeper, so it is kept step for step.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fastest_internal.h"

namespace qel::deflate::fastest {
namespace {

// Sorts the symbol list s[0..n) ascending by w[symbol]. Not stable; its tie
// order is part of the output.
void index_sort(const std::int32_t* w, std::uint16_t* s, int n) noexcept {
    struct Range { int lo, hi; };
    Range stack[64];
    int sp = 0;
    int lo = 0, hi = n - 1;
    auto key = [&](int pos) { return w[s[pos]]; };
    for (;;) {
        const int size = hi - lo + 1;
        if (size > 9) {
            if (key(lo) < key(lo + 1)) std::swap(s[lo], s[lo + 1]);
            const int mid = lo + size / 2;
            std::uint16_t a = s[lo], b = s[mid];
            if (w[a] > w[b]) std::swap(a, b);
            const std::uint16_t h = s[hi];
            std::uint16_t cand;
            if (w[a] > w[h]) { s[lo] = h; cand = a; } else { s[lo] = a; cand = h; }
            if (w[b] <= w[cand]) { s[mid] = b; s[hi] = cand; } else { s[mid] = cand; s[hi] = b; }
            const std::int32_t pivot = key(mid);
            int i = lo + 1, j = hi;
            for (;;) {
                while (i < j && key(i) <= pivot) ++i;
                while (j > i && key(j) > pivot) --j;
                if (i == j) break;
                std::swap(s[i], s[j]);
            }
            int k = i - 1;
            while (k > lo && key(k) == pivot) --k;
            const int left = k - lo + 1, right = hi - i + 1;
            if (left <= right) {
                if (right > 1) stack[sp++] = {i, hi};
                hi = k;
            } else {
                if (left > 1) stack[sp++] = {lo, k};
                lo = i;
            }
            continue;
        }
        if (size > 1) {
            for (int end = hi; end > lo; --end) {
                int m = lo;
                for (int t = lo + 1; t <= end; ++t)
                    if (key(t) >= key(m)) m = t;
                std::swap(s[m], s[end]);
            }
        }
        if (sp == 0) break;
        --sp;
        lo = stack[sp].lo;
        hi = stack[sp].hi;
    }
}

// One Huffman construction over the current weights; returns the longest
// length. Merged weights are summed in 64 bits so large counts cannot wrap.
// A symbol's length is the number of merges its group takes part in, plus
// one for the final merge into the root, which is its depth in the tree of
// merges; so the merges only record parents and the depths come last.
//
// The list of remaining nodes is kept as two queues: the sorted leaves and
// the merged nodes, whose weights never decrease. A merged node goes before
// every remaining node at least as heavy, so it precedes leaves of its
// weight and also earlier merged nodes of its weight: among merged nodes of
// one weight the newest comes first. Those ties can only form at the back of
// the merged queue, so the back group of equal weights is kept in reverse
// (newest at the physical end) and put in order once a heavier node
// arrives. This gives the same node order as inserting into one list.
// order is the symbol list sorted by w.
std::uint32_t huffman_lengths(const std::int32_t* w, const std::uint16_t* order, std::uint32_t n,
                              std::uint16_t* len) noexcept {

    // Ids: symbols 0..n-1, the merge of step j is n + j. A node is its
    // weight (below 2^41) above its 10-bit id.
    constexpr unsigned kIdBits = 10;
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t leaf[kLitSymbols + 1];
    std::uint64_t merged[kLitSymbols];
    std::uint16_t parent[2 * kLitSymbols + 1];
    for (std::uint32_t i = 0; i < n; ++i) leaf[i] = std::uint64_t(std::uint32_t(w[order[i]])) << kIdBits | order[i];
    leaf[n] = kNone;
    std::uint32_t li = 0;
    // merged[mh, mg) is in list order; merged[mg, mt) is the back group of
    // equal weights, newest last.
    std::uint32_t mh = 0, mg = 0, mt = 0;
    auto take = [&]() noexcept -> std::uint64_t {
        const std::uint64_t m = mh < mg ? merged[mh] : mg < mt ? merged[mt - 1] : kNone;
        // Merged first on equal weights (kNone never wins against a leaf).
        if (m != kNone && (m >> kIdBits) <= (leaf[li] >> kIdBits)) {
            if (mh < mg) ++mh;
            else --mt;
            return m;
        }
        return leaf[li++];
    };
    for (std::uint32_t j = 1; j + 1 < n; ++j) {
        const std::uint64_t a = take(), b = take();
        const std::uint32_t id = n + j;
        parent[a & 1023] = parent[b & 1023] = static_cast<std::uint16_t>(id);
        const std::uint64_t weight = (a >> kIdBits) + (b >> kIdBits);
        // The back group is lighter than the new node: it joins the ordered
        // part (which it directly follows, as it is only taken from once
        // that part is empty).
        if (mg < mt && (merged[mg] >> kIdBits) != weight) {
            std::reverse(merged + mg, merged + mt);
            mg = mt;
        }
        merged[mt++] = weight << kIdBits | id;
    }
    // The last two nodes in list order are the root's children.
    std::uint16_t depth[2 * kLitSymbols + 1];
    const std::uint32_t root = 2 * n;  // no node has this id
    if (n >= 2) {
        const std::uint64_t a = take(), b = take();
        parent[a & 1023] = parent[b & 1023] = static_cast<std::uint16_t>(root);
    } else {
        parent[0] = static_cast<std::uint16_t>(root);
    }
    depth[root] = 0;
    for (std::uint32_t id = n + (n >= 2 ? n - 2 : 0); id > n; --id) depth[id] = static_cast<std::uint16_t>(depth[parent[id]] + 1);
    std::uint32_t longest = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        len[i] = static_cast<std::uint16_t>(depth[parent[i]] + 1);
        longest = std::max<std::uint32_t>(longest, len[i]);
    }
    return longest;
}

// Bits 0..15 of code reversed over len bits (len <= 64).
std::uint32_t reverse_bits(std::uint64_t code, std::uint32_t len) noexcept {
    std::uint32_t v = len >= 16 ? static_cast<std::uint32_t>(code >> (len - 16)) & 0xFFFF
                                : static_cast<std::uint32_t>(code << (16 - len)) & 0xFFFF;
    v = (v & 0x5555) << 1 | (v >> 1 & 0x5555);
    v = (v & 0x3333) << 2 | (v >> 2 & 0x3333);
    v = (v & 0x0F0F) << 4 | (v >> 4 & 0x0F0F);
    return (v & 0x00FF) << 8 | v >> 8;
}

}  // namespace

bool limited_lengths(const std::uint32_t* counts, std::uint32_t n, std::uint32_t limit,
                     std::uint16_t* lengths) noexcept {
    std::int32_t w[kLitSymbols] = {};
    std::uint16_t order[kLitSymbols];
    std::uint32_t top = 0;
    for (std::uint32_t i = 0; i < n; ++i) top = std::max(top, counts[i]);
    // From k = 1 on, as long as no weight saturates, the weights are the
    // counts shifted by k: every comparison of the sort, and so its order
    // with its ties, is that of k = 1, and one sort serves all those k.
    bool order_kept = false;
    for (std::uint32_t k = 0; k < 4096; ++k) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t v = std::min<std::uint64_t>(std::uint64_t{counts[i]} + k, 0x7FFFFFFF);
            w[i] = v == 0 ? 1 : static_cast<std::int32_t>(v);
        }
        const bool shifted = k >= 1 && std::uint64_t{top} + k < 0x7FFFFFFF;
        if (!(shifted && order_kept)) {
            for (std::uint32_t i = 0; i < n; ++i) order[i] = static_cast<std::uint16_t>(i);
            index_sort(w, order, static_cast<int>(n));
            order_kept = shifted;
        }
        if (huffman_lengths(w, order, n, lengths) <= limit) return true;
    }
    return false;
}

void canonical_entries(const std::uint16_t* lengths, std::uint32_t n, std::uint32_t* entries) noexcept {
    // Lengths here are tree depths of at most 286 symbols with weights below
    // 2^31, so they stay below 60; the cut only keeps the arrays in bounds.
    constexpr std::uint32_t kMaxLen = 63;
    std::uint32_t count[kMaxLen + 1] = {};
    std::uint32_t lo = kMaxLen + 1, hi = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t l = std::min<std::uint32_t>(lengths[i], kMaxLen);
        ++count[l];
        if (l != 0) {
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    }
    // First code of each length: codes run in symbol order within a length
    // and double from one length to the next.
    std::uint64_t next[kMaxLen + 1];
    std::uint64_t code = 0;
    for (std::uint32_t l = lo; l <= hi; ++l) {
        next[l] = code;
        code = (code + count[l]) << 1;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t l = std::min<std::uint32_t>(lengths[i], kMaxLen);
        entries[i] = l == 0 ? 0 : reverse_bits(next[l]++, l) | (l << 16);
    }
}

QelStatus gen_huff_tables(const std::uint32_t* lit_counts, const std::uint32_t* dist_counts,
                          std::uint32_t* lit_codes, std::uint32_t* dist_codes) noexcept {
    std::uint16_t lit_len[kLitSymbols], dist_len[kDistSymbols];
    const bool lit_ok = limited_lengths(lit_counts, kLitSymbols, 15, lit_len);
    const bool dist_ok = limited_lengths(dist_counts, kDistSymbols, 9, dist_len);
    canonical_entries(lit_len, kLitSymbols, lit_codes);
    canonical_entries(dist_len, kDistSymbols, dist_codes);
    return lit_ok && dist_ok ? qelStatusOk : qelStatusFailure;
}

}  // namespace qel::deflate::fastest
