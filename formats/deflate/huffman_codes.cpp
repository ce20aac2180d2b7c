#include "deflate/huffman_codes.h"

#include <algorithm>
#include <array>

namespace qelfmt::deflate {

namespace {

constexpr auto kReversedByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int i = 0; i < 8; ++i) t[b] |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
    return t;
}();

// The low len (1..16) bits of code in reverse order.
constexpr std::uint32_t reverse_bits(std::uint32_t code, int len) {
    const std::uint32_t r16 = (static_cast<std::uint32_t>(kReversedByte[code & 0xFF]) << 8) | kReversedByte[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

// Order of the code-length code lengths in the header.
constexpr std::array<std::uint8_t, kNumCodeLen> kClOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                             11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::array<std::uint8_t, kNumCodeLen> kClExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};

struct FixedTables {
    std::uint8_t lit_len[288];
    std::uint32_t lit[288];
    std::uint32_t dist[30];
};

const FixedTables& fixed_tables() {
    static const FixedTables t = [] {
        FixedTables f{};
        for (int i = 0; i < 288; ++i) f.lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        canonical_codes(f.lit_len, 288, f.lit);
        std::uint8_t d[30];
        std::fill(d, d + 30, 5);
        canonical_codes(d, 30, f.dist);
        return f;
    }();
    return t;
}

}  // namespace

void limited_code_lengths(const std::uint32_t* counts, int n, int limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    // Used symbols sorted by count, rarest first; ties by symbol number.
    std::array<std::uint64_t, 288> leaves, spare;
    int m = 0;
    std::uint32_t all = 0;
    for (int i = 0; i < n; ++i) {
        if (counts[i] != 0) leaves[m++] = (static_cast<std::uint64_t>(counts[i]) << 16) | static_cast<unsigned>(i);
        all |= counts[i];
    }
    if (m == 0) return;
    if (m == 1) {
        lengths[leaves[0] & 0xFFFF] = 1;
        return;
    }
    // Stable radix passes over the count bytes in use (leaves start in
    // symbol order, so ties stay by symbol): a block's tables are small and
    // this beats a comparison sort of a few hundred keys.
    for (unsigned shift = 16; shift < 48 && (all >> (shift - 16)) != 0; shift += 8) {
        std::array<int, 256> start{};
        for (int k = 0; k < m; ++k) ++start[(leaves[k] >> shift) & 0xFF];
        int sum = 0;
        for (int& v : start) {
            const int c = v;
            v = sum;
            sum += c;
        }
        for (int k = 0; k < m; ++k) spare[start[(leaves[k] >> shift) & 0xFF]++] = leaves[k];
        std::copy(spare.begin(), spare.begin() + m, leaves.begin());
    }

    // Huffman tree by the two-queue method: leaves in sorted order, internal
    // nodes in the order they are made (their weights never decrease).
    std::array<std::uint64_t, 288> node_weight;
    std::array<int, 2 * 288> parent;
    int leaf = 0, made = 0, used = 0;
    auto take = [&](std::uint64_t& w) {
        if (leaf < m && (used == made || (leaves[leaf] >> 16) <= node_weight[used])) {
            w = leaves[leaf] >> 16;
            return leaf++;
        }
        w = node_weight[used];
        return m + used++;
    };
    for (int k = 0; k < m - 1; ++k) {
        std::uint64_t wa, wb;
        const int a = take(wa);
        const int b = take(wb);
        node_weight[made] = wa + wb;
        parent[a] = m + made;
        parent[b] = m + made;
        ++made;
    }
    // Depths: the root is the last node made; parents come after children.
    std::array<int, 2 * 288> depth;
    depth[m + made - 1] = 0;
    for (int i = m + made - 2; i >= 0; --i) depth[i] = depth[parent[i]] + 1;

    std::array<int, 64> count_at{};
    for (int i = 0; i < m; ++i) ++count_at[std::min(depth[i], limit)];
    // Clamping to the limit oversubscribes the code; each step below turns a
    // leaf above the limit into a sibling of a shallower leaf, which lowers
    // the Kraft sum by one unit of 2^-limit.
    std::uint64_t kraft = 0;
    for (int d = 1; d <= limit; ++d) kraft += static_cast<std::uint64_t>(count_at[d]) << (limit - d);
    while (kraft > (1ull << limit)) {
        int d = limit - 1;
        while (count_at[d] == 0) --d;
        --count_at[d];
        count_at[d + 1] += 2;
        --count_at[limit];
        --kraft;
    }
    // Shortest codes to the most frequent symbols.
    int i = m - 1;
    for (int d = 1; d <= limit; ++d)
        for (int k = 0; k < count_at[d]; ++k) lengths[leaves[i--] & 0xFFFF] = static_cast<std::uint8_t>(d);
}

void canonical_codes(const std::uint8_t* lengths, int n, std::uint32_t* entries) {
    int per_len[17] = {};
    for (int i = 0; i < n; ++i) ++per_len[lengths[i]];
    per_len[0] = 0;
    std::uint32_t next[17] = {};
    std::uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
        code = (code + per_len[len - 1]) << 1;
        next[len] = code;
    }
    for (int i = 0; i < n; ++i) {
        const int len = lengths[i];
        entries[i] = len == 0 ? 0 : (reverse_bits(next[len]++, len) | (static_cast<std::uint32_t>(len) << 16));
    }
}

const std::uint32_t* fixed_lit_codes() { return fixed_tables().lit; }
const std::uint32_t* fixed_dist_codes() { return fixed_tables().dist; }
const std::uint8_t* fixed_lit_lengths() { return fixed_tables().lit_len; }

void DynamicHeader::build(const std::uint8_t* lit_lengths, const std::uint8_t* dist_lengths) {
    hlit = kNumLitLen;
    while (hlit > 257 && lit_lengths[hlit - 1] == 0) --hlit;
    hdist = kNumDist;
    while (hdist > 1 && dist_lengths[hdist - 1] == 0) --hdist;
    std::uint8_t all[kNumLitLen + kNumDist];
    std::copy(lit_lengths, lit_lengths + hlit, all);
    std::copy(dist_lengths, dist_lengths + hdist, all + hlit);
    const int total = hlit + hdist;

    // Run-length code the lengths as one sequence (runs may cross from the
    // literal/length part into the distance part).
    rle_count = 0;
    auto emit = [&](int sym, int extra) {
        rle_sym[rle_count] = static_cast<std::uint8_t>(sym);
        rle_extra[rle_count] = static_cast<std::uint8_t>(extra);
        ++rle_count;
    };
    for (int i = 0; i < total;) {
        const int v = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                emit(18, r - 11);
                run -= r;
            }
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(v, 0);
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                emit(16, r - 3);
                run -= r;
            }
        }
        for (; run > 0; --run) emit(v, 0);
    }

    std::uint32_t cl_counts[kNumCodeLen] = {};
    for (int k = 0; k < rle_count; ++k) ++cl_counts[rle_sym[k]];
    limited_code_lengths(cl_counts, kNumCodeLen, 7, cl_lengths);
    // A lone code-length symbol still needs a complete code for strict decoders.
    int nonzero = 0;
    for (int s = 0; s < kNumCodeLen; ++s) nonzero += cl_lengths[s] != 0;
    if (nonzero == 1) cl_lengths[cl_lengths[0] ? 1 : 0] = 1;
    canonical_codes(cl_lengths, kNumCodeLen, cl_codes);
    hclen = kNumCodeLen;
    while (hclen > 4 && cl_lengths[kClOrder[hclen - 1]] == 0) --hclen;

    bits = 5 + 5 + 4 + 3ull * hclen;
    for (int k = 0; k < rle_count; ++k) bits += cl_lengths[rle_sym[k]] + kClExtra[rle_sym[k]];
}

}  // namespace qelfmt::deflate
