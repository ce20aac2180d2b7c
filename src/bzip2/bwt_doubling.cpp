// Prefix-doubling sort of rotations: refines groups of rotations with equal
// prefixes of length h to length 2h by the ranks h positions on. Its cost
// does not depend on how repetitive the block is, which is why it takes
// over where comparison sorting gets slow.
#include <cstring>
#include <utility>

#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

namespace {

struct Group {
    std::uint32_t* sa;
    std::uint32_t* key;

    void swap2(std::uint32_t a, std::uint32_t b) noexcept {
        std::swap(sa[a], sa[b]);
        std::swap(key[a], key[b]);
    }

    // Sorts [lo, hi) by key; equal keys in any order.
    void sort(std::uint32_t lo, std::uint32_t hi) noexcept {
        while (hi - lo > 16) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            std::uint32_t a = key[lo], b = key[mid], c = key[hi - 1];
            if (a > b) std::swap(a, b);
            if (b > c) b = c;
            const std::uint32_t pivot = a > b ? a : b;
            // Dutch-flag partition: [lo, lt) < pivot, [lt, i) == pivot, [gt, hi) > pivot.
            std::uint32_t lt = lo, i = lo, gt = hi;
            while (i < gt) {
                const std::uint32_t k = key[i];
                if (k < pivot) swap2(lt++, i++);
                else if (k > pivot) swap2(i, --gt);
                else ++i;
            }
            if (lt - lo < hi - gt) {
                sort(lo, lt);
                lo = gt;
            } else {
                sort(gt, hi);
                hi = lt;
            }
        }
        for (std::uint32_t i = lo + 1; i < hi; ++i) {
            const std::uint32_t k = key[i], v = sa[i];
            std::uint32_t j = i;
            while (j > lo && key[j - 1] > k) {
                key[j] = key[j - 1];
                sa[j] = sa[j - 1];
                --j;
            }
            key[j] = k;
            sa[j] = v;
        }
    }
};

}  // namespace

void bwt_doubling(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index,
                  std::uint8_t* buf) noexcept {
    std::uint32_t count[256] = {};
    for (std::uint32_t i = 0; i < n; ++i) ++count[src[i]];
    int distinct = 0;
    for (int c = 0; c < 256; ++c) distinct += count[c] != 0;
    if (distinct < 2) {
        std::memcpy(dst, src, n);
        *index = 0;
        return;
    }
    // Four arrays after the room of the doubled block, at a 4-byte boundary.
    std::uint8_t* base = buf + 2 * std::size_t{n};
    base += (4 - (reinterpret_cast<std::uintptr_t>(base) & 3)) & 3;
    auto* sa = reinterpret_cast<std::uint32_t*>(base);
    std::uint32_t* rank = sa + n;
    // Group length at each group start: >= 2 for an unsorted group,
    // -k for a run of k finished slots.
    auto* glen = reinterpret_cast<std::int32_t*>(rank + n);
    std::uint32_t* key = reinterpret_cast<std::uint32_t*>(glen + n);

    std::uint32_t first[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        first[c] = sum;
        sum += count[c];
    }
    {
        std::uint32_t fill[256];
        std::memcpy(fill, first, sizeof fill);
        for (std::uint32_t i = 0; i < n; ++i) {
            sa[fill[src[i]]++] = i;
            rank[i] = first[src[i]];
        }
    }
    bool unsorted = false;
    {
        std::int64_t fin = -1;  // start of the finished run being extended
        for (int c = 0; c < 256; ++c) {
            if (count[c] == 0) continue;
            if (count[c] >= 2) {
                glen[first[c]] = static_cast<std::int32_t>(count[c]);
                unsorted = true;
                fin = -1;
            } else if (fin >= 0) {
                --glen[fin];
            } else {
                fin = first[c];
                glen[fin] = -1;
            }
        }
    }

    Group g{sa, key};
    for (std::uint64_t h = 1; h < n && unsorted; h *= 2) {
        unsorted = false;
        std::int64_t fin = -1;
        std::uint32_t j = 0;
        const std::uint32_t shift = static_cast<std::uint32_t>(h);
        while (j < n) {
            const std::int32_t len = glen[j];
            if (len < 0) {
                if (fin >= 0) glen[fin] += len;
                else fin = j;
                j += static_cast<std::uint32_t>(-len);
                continue;
            }
            const std::uint32_t end = j + static_cast<std::uint32_t>(len);
            for (std::uint32_t q = j; q < end; ++q) {
                std::uint32_t p = sa[q] + shift;
                if (p >= n) p -= n;
                key[q] = rank[p];
            }
            g.sort(j, end);
            for (std::uint32_t a = j; a < end;) {
                std::uint32_t b = a + 1;
                while (b < end && key[b] == key[a]) ++b;
                for (std::uint32_t q = a; q < b; ++q) rank[sa[q]] = a;
                if (b - a >= 2) {
                    glen[a] = static_cast<std::int32_t>(b - a);
                    unsorted = true;
                    fin = -1;
                } else if (fin >= 0) {
                    --glen[fin];
                } else {
                    fin = a;
                    glen[a] = -1;
                }
                a = b;
            }
            j = end;
        }
    }

    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t i = sa[j];
        dst[j] = src[i == 0 ? n - 1 : i - 1];
        if (i == 0) *index = j;
    }
}

}  // namespace qel::bzip2
