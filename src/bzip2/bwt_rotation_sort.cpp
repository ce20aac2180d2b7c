#include "bzip2/bwt_rotation_sort.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>
#include <utility>

namespace qel::bzip2 {

namespace {

constexpr std::uint32_t kGaps[] = {1,       4,        10,       23,        57,        132,      301,
                                   701,     1750,     5250,     15750,     47250,     141750,   425250,
                                   1275750, 3827250,  11481750, 34445250,  103335750, 310007250, 930021750};

constexpr std::uint32_t kPartitionMin = 12;  // smaller ranges go to the Shell sort
constexpr std::uint32_t kLimitedDepth = 14;  // limited form: Shell sort from this depth
constexpr std::uint32_t kByteKeyDepth = 5;   // byte keys up to here, then 4-byte keys

inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

struct Range {
    std::uint32_t lo, hi, d;  // sa[lo..hi] agree on their first d bytes
};

struct Sorter {
    const std::uint8_t* t;
    std::uint32_t n;
    std::size_t len;
    std::uint32_t* sa;
    std::int64_t* budget;
    std::uint32_t stop;  // compare at most this many bytes from the start (at most n)

    std::uint32_t key(std::uint32_t i, std::uint32_t d) const noexcept {
        const std::size_t pos = std::size_t{i} + d;
        if (d <= kByteKeyDepth) return t[pos];
        if (pos + 4 <= len) return load_be32(t + pos);
        std::uint32_t k = 0;
        for (std::size_t q = pos; q < pos + 4; ++q) k = (k << 8) | t[q >= len ? q - n : q];
        return k;
    }

    // Is rotation a smaller than rotation b? Both agree on their first d
    // bytes; *equal receives the bytes found equal before the deciding one.
    bool less(std::uint32_t a, std::uint32_t b, std::uint32_t d, std::uint64_t* equal) const noexcept {
        const std::uint8_t* pa = t + a + d;
        const std::uint8_t* pb = t + b + d;
        const std::uint32_t rem = stop - d;
        std::uint32_t k = 0;
        if (rem >= 8) {
            // Most comparisons end within the first word; long equal runs
            // (repetitive blocks) go 32 bytes per step.
            const std::uint64_t x = load_be64(pa), y = load_be64(pb);
            if (x != y) {
                *equal = static_cast<std::uint32_t>(std::countl_zero(x ^ y)) >> 3;
                return x < y;
            }
            k = 8;
            for (; k + 32 <= rem; k += 32) {
                const __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + k)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + k)));
                const __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + k + 16)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + k + 16)));
                const std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(e0)) |
                                        (static_cast<std::uint32_t>(_mm_movemask_epi8(e1)) << 16);
                if (m != 0xFFFFFFFFu) {
                    const std::uint32_t q = k + static_cast<std::uint32_t>(std::countr_zero(~m));
                    *equal = q;
                    return pa[q] < pb[q];
                }
            }
            for (; k + 8 <= rem; k += 8) {
                const std::uint64_t x2 = load_be64(pa + k), y2 = load_be64(pb + k);
                if (x2 != y2) {
                    *equal = k + (static_cast<std::uint32_t>(std::countl_zero(x2 ^ y2)) >> 3);
                    return x2 < y2;
                }
            }
        }
        for (; k < rem; ++k) {
            if (pa[k] != pb[k]) {
                *equal = k;
                return pa[k] < pb[k];
            }
        }
        *equal = rem;
        return false;
    }

    bool shell(std::uint32_t lo, std::uint32_t hi, std::uint32_t d) noexcept {
        const std::uint32_t m = hi - lo + 1;
        int g = 0;
        while (g + 1 < static_cast<int>(sizeof kGaps / sizeof kGaps[0]) && kGaps[g + 1] < m) ++g;
        for (; g >= 0; --g) {
            const std::uint32_t h = kGaps[g];
            if (h >= m) continue;
            for (std::uint32_t i = lo + h; i <= hi; ++i) {
                const std::uint32_t v = sa[i];
                std::uint32_t j = i;
                while (j >= lo + h) {
                    std::uint64_t eq;
                    const bool lt = less(v, sa[j - h], d, &eq);
                    if (budget) {
                        *budget -= static_cast<std::int64_t>(eq);
                        if (*budget < 0) {
                            sa[j] = v;  // leave the range a permutation
                            return false;
                        }
                    }
                    if (!lt) break;
                    sa[j] = sa[j - h];
                    j -= h;
                }
                sa[j] = v;
            }
        }
        return true;
    }

    static std::uint32_t median3(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
        if (a > b) std::swap(a, b);
        if (b > c) b = c;
        return a > b ? a : b;
    }

    void swap_blocks(std::uint32_t a, std::uint32_t b, std::uint32_t count) noexcept {
        for (std::uint32_t k = 0; k < count; ++k) std::swap(sa[a + k], sa[b + k]);
    }

    bool run(std::uint32_t count, std::uint32_t depth, bool limited) noexcept {
        // Taking the smallest pushed range next keeps the depth near 2 log2 n.
        Range stack[160];
        int top = 0;
        stack[top++] = {0, count - 1, depth};
        while (top > 0) {
            const Range r = stack[--top];
            const std::uint32_t lo = r.lo, hi = r.hi, d = r.d;
            if (d >= stop) continue;  // identical rotations (or prefixes)
            const std::uint32_t m = hi - lo + 1;
            if (m < kPartitionMin || (limited && d >= kLimitedDepth)) {
                if (!shell(lo, hi, d)) return false;
                continue;
            }
            const std::uint32_t step = d <= kByteKeyDepth ? 1 : 4;
            const std::uint32_t pivot =
                median3(key(sa[lo], d), key(sa[lo + (hi - lo) / 2], d), key(sa[hi], d));
            // Three-way partition: equal keys gather at both ends first.
            // Signed indices: the right scan may step to lo - 1.
            const std::int64_t ilo = lo, ihi = hi;
            std::int64_t lt = ilo, ul = ilo, uh = ihi, gt = ihi;
            for (;;) {
                while (ul <= uh) {
                    const std::uint32_t k = key(sa[ul], d);
                    if (k == pivot) {
                        std::swap(sa[ul], sa[lt]);
                        ++lt;
                    } else if (k > pivot) {
                        break;
                    }
                    ++ul;
                }
                while (ul <= uh) {
                    const std::uint32_t k = key(sa[uh], d);
                    if (k == pivot) {
                        std::swap(sa[uh], sa[gt]);
                        --gt;
                    } else if (k < pivot) {
                        break;
                    }
                    --uh;
                }
                if (ul > uh) break;
                std::swap(sa[ul], sa[uh]);
                ++ul;
                --uh;
            }
            if (gt < lt) {
                stack[top++] = {lo, hi, d + step};
                continue;
            }
            std::int64_t s = lt - ilo < ul - lt ? lt - ilo : ul - lt;
            swap_blocks(lo, static_cast<std::uint32_t>(ul - s), static_cast<std::uint32_t>(s));
            s = ihi - gt < gt - uh ? ihi - gt : gt - uh;
            swap_blocks(static_cast<std::uint32_t>(ul), static_cast<std::uint32_t>(ihi - s + 1),
                        static_cast<std::uint32_t>(s));
            const std::int64_t less_end = ilo + (ul - lt) - 1;    // last of the smaller keys
            const std::int64_t more_begin = ihi - (gt - uh) + 1;  // first of the larger keys
            Range parts[3];
            int np = 0;
            if (less_end - ilo + 1 >= 2) parts[np++] = {lo, static_cast<std::uint32_t>(less_end), d};
            if (more_begin - less_end - 1 >= 2)
                parts[np++] = {static_cast<std::uint32_t>(less_end + 1), static_cast<std::uint32_t>(more_begin - 1),
                               d + step};
            if (ihi - more_begin + 1 >= 2) parts[np++] = {static_cast<std::uint32_t>(more_begin), hi, d};
            // Largest deepest, smallest on top.
            for (int a = 0; a < np; ++a)
                for (int b = a + 1; b < np; ++b)
                    if (parts[b].hi - parts[b].lo > parts[a].hi - parts[a].lo) std::swap(parts[a], parts[b]);
            for (int a = 0; a < np; ++a) stack[top++] = parts[a];
        }
        return true;
    }

    // Orders a range on its first `stop` bytes only: no work is charged and
    // the order of equal prefixes does not matter, so the keys can be 8
    // bytes wide and a plain three-way partition does.
    void run_prefix(std::uint32_t count, std::uint32_t depth) noexcept {
        Range stack[160];
        int top = 0;
        stack[top++] = {0, count - 1, depth};
        while (top > 0) {
            const Range r = stack[--top];
            const std::uint32_t lo = r.lo, hi = r.hi, d = r.d;
            if (d >= stop) continue;
            if (hi - lo + 1 < kPartitionMin) {
                shell(lo, hi, d);
                continue;
            }
            auto key8 = [&](std::uint32_t i) noexcept { return load_be64(t + i + d); };
            std::uint64_t a = key8(sa[lo]), b = key8(sa[lo + (hi - lo) / 2]), c = key8(sa[hi]);
            if (a > b) std::swap(a, b);
            if (b > c) b = c;
            const std::uint64_t pivot = a > b ? a : b;
            // [lo, lt) below, [lt, i) equal, (gt, hi] above the pivot.
            std::uint32_t lt = lo, i = lo, gt = hi;
            while (i <= gt) {
                const std::uint64_t k = key8(sa[i]);
                if (k < pivot) std::swap(sa[lt++], sa[i++]);
                else if (k > pivot) std::swap(sa[i], sa[gt--]);
                else ++i;
            }
            // Smaller parts on top keep the stack shallow.
            Range parts[3];
            int np = 0;
            if (lt - lo >= 2) parts[np++] = {lo, lt - 1, d};
            if (hi - gt >= 2) parts[np++] = {gt + 1, hi, d};
            if (gt + 1 - lt >= 2) parts[np++] = {lt, gt, d + 8};
            for (int x = 0; x < np; ++x)
                for (int y = x + 1; y < np; ++y)
                    if (parts[y].hi - parts[y].lo > parts[x].hi - parts[x].lo) std::swap(parts[x], parts[y]);
            for (int x = 0; x < np; ++x) stack[top++] = parts[x];
        }
    }

    // run_prefix with the 8-byte keys of a range gathered into k[] first:
    // the gathering loads are independent of one another, and the
    // partitions then run on sequential keys without branching on them.
    void run_prefix_keyed(std::uint32_t count, std::uint32_t depth, std::uint64_t* k) noexcept {
        struct Part {
            std::uint32_t lo, hi, d;  // [lo, hi); k[lo, hi) holds the keys at d when fresh
            bool fresh;
        };
        Part stack[160];
        int top = 0;
        stack[top++] = {0, count, depth, false};
        while (top > 0) {
            const Part r = stack[--top];
            const std::uint32_t lo = r.lo, hi = r.hi, d = r.d;
            if (d >= stop) continue;
            if (!r.fresh)
                for (std::uint32_t q = lo; q < hi; ++q) k[q] = load_be64(t + sa[q] + d);
            if (hi - lo <= 16) {
                // Small ranges are finished here, reading the words past
                // the gathered one only where the keys tie.
                auto less = [&](std::uint64_t ka, std::uint32_t pa, std::uint64_t kb, std::uint32_t pb) noexcept {
                    if (ka != kb) return ka < kb;
                    for (std::uint32_t e = d + 8; e < stop; e += 8) {
                        const std::uint64_t x = load_be64(t + pa + e), y = load_be64(t + pb + e);
                        if (x != y) return x < y;
                    }
                    return false;
                };
                for (std::uint32_t q = lo + 1; q < hi; ++q) {
                    const std::uint64_t kq = k[q];
                    const std::uint32_t v = sa[q];
                    std::uint32_t j = q;
                    for (; j > lo && less(kq, v, k[j - 1], sa[j - 1]); --j) {
                        k[j] = k[j - 1];
                        sa[j] = sa[j - 1];
                    }
                    k[j] = kq;
                    sa[j] = v;
                }
                continue;
            }
            auto med3 = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
                if (a > b) std::swap(a, b);
                if (b > c) b = c;
                return a > b ? a : b;
            };
            // Large ranges take the median of three medians: fewer uneven
            // splits, so fewer passes over the keys.
            const std::uint32_t len = hi - lo, mid = lo + len / 2;
            std::uint64_t pivot;
            if (len > 64) {
                const std::uint32_t e = len / 8;
                pivot = med3(med3(k[lo], k[lo + e], k[lo + 2 * e]), med3(k[mid - e], k[mid], k[mid + e]),
                             med3(k[hi - 1 - 2 * e], k[hi - 1 - e], k[hi - 1]));
            } else {
                pivot = med3(k[lo], k[mid], k[hi - 1]);
            }
            // Moves the entries of [from, hi) whose key passes to the front;
            // returns the end of those.
            auto to_front = [&](std::uint32_t from, auto pass) noexcept {
                std::uint32_t to = from;
                for (std::uint32_t q = from; q < hi; ++q) {
                    const std::uint64_t kq = k[q];
                    const std::uint32_t v = sa[q];
                    k[q] = k[to];
                    sa[q] = sa[to];
                    k[to] = kq;
                    sa[to] = v;
                    to += pass(kq);
                }
                return to;
            };
            // [lo, lt) below the pivot, then [lt, eq) equal to it (the pivot
            // is one of the keys, so that part is not empty).
            const std::uint32_t lt = to_front(lo, [&](std::uint64_t x) noexcept { return x < pivot; });
            const std::uint32_t eq = to_front(lt, [&](std::uint64_t x) noexcept { return x == pivot; });
            // Smaller parts on top keep the stack shallow.
            Part parts[3];
            int np = 0;
            if (lt - lo >= 2) parts[np++] = {lo, lt, d, true};
            if (hi - eq >= 2) parts[np++] = {eq, hi, d, true};
            if (eq - lt >= 2) parts[np++] = {lt, eq, d + 8, false};
            for (int x = 0; x < np; ++x)
                for (int y = x + 1; y < np; ++y)
                    if (parts[y].hi - parts[y].lo > parts[x].hi - parts[x].lo) std::swap(parts[x], parts[y]);
            for (int x = 0; x < np; ++x) stack[top++] = parts[x];
        }
    }
};

}  // namespace

bool sort_rotations(const RotationText& text, std::uint32_t* sa, std::uint32_t count, std::uint32_t depth,
                    bool limited, std::int64_t* budget, std::uint32_t stop) noexcept {
    if (count < 2) return true;
    Sorter s{text.t, text.n, text.len, sa, budget, stop < text.n ? stop : text.n};
    return s.run(count, depth, limited);
}

void sort_rotation_prefixes(const RotationText& text, std::uint32_t* sa, std::uint32_t count, std::uint32_t depth,
                            std::uint32_t stop, std::uint64_t* keys) noexcept {
    if (count < 2) return;
    Sorter s{text.t, text.n, text.len, sa, nullptr, stop < text.n ? stop : text.n};
    if (keys) s.run_prefix_keyed(count, depth, keys);
    else s.run_prefix(count, depth);
}

}  // namespace qel::bzip2
