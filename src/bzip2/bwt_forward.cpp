// Forward Burrows-Wheeler transform: direct sort of small blocks and the
// two-stage induced sort (only B* rotations are compared, all others are
// placed by two linear passes, the second of which writes the output).
#include <algorithm>
#include <bit>
#include <cstring>

#include <tmmintrin.h>
#include <smmintrin.h>

#include "bzip2/bwt_doubling.h"
#include "bzip2/bwt_rotation_sort.h"
#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

namespace {

inline std::uint8_t* align64(std::uint8_t* p) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + ((64 - (a & 63)) & 63);
}

}  // namespace

void bwt_small(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index) noexcept {
    // The block repeated far enough that every key read stays inside.
    std::uint8_t t[2 * kSmallBlock + 32];
    std::uint32_t sa[kSmallBlock];
    const std::size_t len = 2 * n + 32;
    for (std::size_t i = 0; i < len; ++i) t[i] = src[i % n];
    for (std::uint32_t i = 0; i < n; ++i) sa[i] = i;
    sort_rotations(RotationText{t, n, len}, sa, n, 0, true, nullptr);
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t i = sa[j];
        dst[j] = src[i == 0 ? n - 1 : i - 1];
        if (i == 0) *index = j;
    }
}

namespace {

struct Layout {
    std::uint8_t* t;       // the block twice
    std::uint32_t* work;   // working bucket pointers
    std::uint32_t* start;  // bucket starts, start[65536] = n
    std::uint32_t* sa;
};

// Block twice, working bucket pointers, bucket starts, SA; the last three at
// 64-byte boundaries. Fits 6n + 524484 bytes from any base.
Layout layout(std::uint8_t* buf, std::uint32_t n) noexcept {
    Layout l;
    l.t = buf;
    l.work = reinterpret_cast<std::uint32_t*>(align64(buf + 2 * std::size_t{n}));
    l.start = reinterpret_cast<std::uint32_t*>(align64(reinterpret_cast<std::uint8_t*>(l.work + 65536)));
    l.sa = reinterpret_cast<std::uint32_t*>(align64(reinterpret_cast<std::uint8_t*>(l.start + 65537)));
    return l;
}

// While the B* rotations are sorted, the slots of a bucket (c0, c1) with
// c1 < c0 hold nothing yet (such buckets have L rotations only). The first
// position i with s[i] > s[i+1] gives one that always exists (the block is
// not one repeated byte); a failed limited sort leaves its bucket there.
std::uint32_t* free_slot(const Layout& l) noexcept {
    std::uint32_t i = 0;
    while (l.t[i] <= l.t[i + 1]) ++i;  // ends below n: the block is not constant
    return &l.sa[l.start[(std::uint32_t{l.t[i]} << 8) | l.t[i + 1]]];
}

// Positions 64 at a time from the highest down, bit j of a mask standing
// for position hi - 1 - j, so that the type of a position (S when its byte
// is below the next, or equal to it and the next is S) is the carry of an
// addition running from bit 0 up. Returns the B* positions (S followed by
// L) of [hi - 64, hi) as a mask and the type of position hi - 64 in *s_in,
// which holds the type of position hi on entry.
inline std::uint64_t bstar_mask(const std::uint8_t* t, std::uint32_t hi, std::uint32_t* s_in) noexcept {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    std::uint64_t lt = 0, eq = 0;
    for (std::uint32_t q = 0; q < 4; ++q) {
        const std::uint8_t* p = t + hi - 16 * (q + 1);
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), reverse);
        const __m128i e = _mm_cmpeq_epi8(a, b);
        const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(a, b), a);
        lt |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_andnot_si128(e, le)))} << (16 * q);
        eq |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(e))} << (16 * q);
    }
    // Carries of lt + (lt | eq) + s_in: lt generates, eq propagates.
    const std::uint64_t x = lt | eq;
    const std::uint64_t cin = *s_in;
    const std::uint64_t sum = x + lt + cin;
    const std::uint64_t is_s = lt | (eq & (sum ^ x ^ lt));
    *s_in = static_cast<std::uint32_t>(is_s >> 63);
    return is_s & ~((is_s << 1) | cin);
}

// The room behind SA up to the end of a buffer of `size` bytes, free while
// the B* rotations are sorted, as scratch for *room 8-byte keys.
std::uint64_t* keys_behind(const Layout& l, std::uint32_t n, const std::uint8_t* buf, std::size_t size,
                           std::size_t* room) noexcept {
    std::uint32_t* const tail = l.sa + n;
    const std::size_t used = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(tail) - buf);
    const std::size_t skip = (reinterpret_cast<std::uintptr_t>(tail) & 7) != 0;
    const std::size_t words = size > used ? (size - used) / 4 : 0;
    *room = words > skip ? (words - skip) / 2 : 0;
    return reinterpret_cast<std::uint64_t*>(tail + skip);
}

// Sorts a bucket's B* rotations on their first kPrefixDepth bytes, then
// each run of equal prefixes by comparison, charging the budget; false when
// it runs out. Most rotations differ within the prefix, and gathered keys
// sort them faster than byte-wise partitions.
bool sort_prefix_first(const RotationText& text, std::uint32_t* sa, std::uint32_t count, std::uint64_t* keys,
                       std::int64_t* budget) noexcept {
    sort_rotation_prefixes(text, sa, count, 2, kPrefixDepth, keys);
    for (std::uint32_t a = 0; a < count;) {
        std::uint32_t b = a + 1;
        while (b < count && same_prefix(text.t + sa[b], text.t + sa[a])) ++b;
        if (b - a >= 2 && !sort_rotations(text, sa + a, b - a, kPrefixDepth, true, budget)) return false;
        a = b;
    }
    return true;
}

// Arrays of the doubling on the m B* rotations: n entries behind SA (the
// B* counts per 64 positions use the first n / 64 + 1), then pos (with a slot before it), rank, glen and key, each in
// the part of SA past the B* rotations or else behind the map. False when
// they do not fit in a buffer of `size` bytes.
struct DoublingRoom {
    std::uint32_t *pos, *rank, *glen, *key;
};
bool place_doubling(const Layout& l, std::uint32_t n, std::uint32_t m, const std::uint8_t* buf, std::size_t size,
                    DoublingRoom* r) noexcept {
    std::uint32_t* const tail = l.sa + n;
    const std::size_t tail_room = (size - static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(tail) - buf)) / 4;
    if (tail_room < n) return false;
    std::uint32_t* free1 = l.sa + m;
    std::size_t room1 = n - m;
    std::uint32_t* free2 = tail + n;
    std::size_t room2 = tail_room - n;
    auto take = [&](std::size_t count) noexcept -> std::uint32_t* {
        std::uint32_t* p = nullptr;
        if (room1 >= count) {
            p = free1;
            free1 += count;
            room1 -= count;
        } else if (room2 >= count) {
            p = free2;
            free2 += count;
            room2 -= count;
        }
        return p;
    };
    r->pos = take(std::size_t{m} + 1);
    if (r->pos) ++r->pos;
    r->rank = take(m);
    r->glen = take(m);
    r->key = take(m);
    return r->pos && r->rank && r->glen && r->key;
}

// Rows in use, from the bucket starts.
void used_rows(const std::uint32_t* start, std::uint32_t* cmin, std::uint32_t* cmax) noexcept {
    std::uint32_t lo = 256, hi = 0;
    for (std::uint32_t c = 0; c < 256; ++c)
        if (start[(c + 1) << 8] > start[c << 8]) {
            if (lo == 256) lo = c;
            hi = c;
        }
    *cmin = lo;
    *cmax = hi;
}

// Steps 5 and 6: the S rotations right to left, then the L rotations left
// to right writing the output. The B* rotations stand sorted at their
// bucket fronts.
void induce(const Layout& l, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index, std::uint32_t cmin,
            std::uint32_t cmax) noexcept {
    const std::uint8_t* t = l.t;
    std::uint32_t* work = l.work;
    const std::uint32_t* start = l.start;
    std::uint32_t* sa = l.sa;
    // Each bucket's non-B* S rotations fill it from its end.
    for (std::uint32_t b = 0; b < 65536; ++b) work[b] = start[b + 1];
    for (std::uint32_t c0 = cmax; c0-- > cmin;) {
        const std::uint32_t row_end = start[(c0 + 1) << 8];
        const std::uint32_t s_begin = start[(c0 << 8) + c0 + 1];
        std::uint32_t* self = &work[(c0 << 8) | c0];
        for (std::uint32_t j = row_end; j-- > 0;) {
            if (j < s_begin && j < *self) break;
            // The text reads are scattered; the entry 32 slots on is
            // usually in place already.
            if (j >= 32) {
                const std::uint32_t ahead = sa[j - 32];
                if (ahead < n) __builtin_prefetch(t + ahead);
            }
            const std::uint32_t i = sa[j];
            const std::uint32_t p = i == 0 ? n - 1 : i - 1;
            const std::uint32_t c = t[p];
            if (c <= c0) sa[--work[(c << 8) | c0]] = p;
        }
    }

    std::uint32_t front[256];
    for (std::uint32_t c = 0; c < 256; ++c) front[c] = start[c << 8];
    for (std::uint32_t c0 = cmin; c0 <= cmax; ++c0) {
        const std::uint32_t row_begin = start[c0 << 8];
        const std::uint32_t row_end = start[(c0 + 1) << 8];
        // End of the row's L part: bucket (c0, c0) ends with its S rotations,
        // which the pass above placed from work[(c0, c0)] on.
        const std::uint32_t l_end = work[(c0 << 8) | c0];
        for (std::uint32_t j = row_begin; j < row_end; ++j) {
            if (j + 32 < n) {
                const std::uint32_t ahead = sa[j + 32];
                if (ahead < n) __builtin_prefetch(t + ahead);
            }
            const std::uint32_t i = sa[j];
            const std::uint32_t p = i == 0 ? n - 1 : i - 1;
            const std::uint32_t c = t[p];
            dst[j] = static_cast<std::uint8_t>(c);
            if (i == 0) *index = j;
            if (c > c0 || (c == c0 && j < l_end)) sa[front[c]++] = p;
        }
    }
}

}  // namespace

bool bwt_induced(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index,
                 std::uint8_t* buf, SortMode mode, std::uint32_t** sa_out) noexcept {
    const Layout l = layout(buf, n);
    std::uint8_t* t = l.t;
    std::uint32_t* work = l.work;
    std::uint32_t* start = l.start;
    std::uint32_t* sa = l.sa;

    std::memcpy(t, src, n);
    std::memcpy(t + n, src, n);

    // Type of position 0: from the first byte that differs from its predecessor.
    std::uint32_t k = 1;
    while (k < n && t[k] == t[k - 1]) ++k;
    if (k == n) {
        std::memcpy(dst, src, n);
        *index = 0;
        return true;
    }

    std::memset(start, 0, 65537 * sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < n; ++i) ++start[(std::uint32_t{t[i]} << 8) | t[i + 1]];
    std::uint32_t sum = 0;
    for (std::uint32_t b = 0; b < 65536; ++b) {
        const std::uint32_t c = start[b];
        start[b] = sum;
        work[b] = sum;
        sum += c;
    }
    start[65536] = n;
    std::uint32_t cmin, cmax;
    used_rows(start, &cmin, &cmax);

    // Place B* positions at their bucket fronts, from the highest position
    // down; their types come 64 at a time and only they are stored.
    {
        std::uint32_t s_in = t[k] > t[k - 1];  // type of position 0, as of position n
        std::uint32_t hi = n;
        auto place = [&](std::uint32_t i) noexcept { sa[work[(std::uint32_t{t[i]} << 8) | t[i + 1]]++] = i; };
        for (; hi >= 64; hi -= 64)
            for (std::uint64_t bits = bstar_mask(t, hi, &s_in); bits != 0; bits &= bits - 1)
                place(hi - 1 - static_cast<std::uint32_t>(std::countr_zero(bits)));
        for (std::uint32_t i = hi; i-- > 0;) {
            const std::uint32_t a = t[i], b = t[i + 1];
            const std::uint32_t is_s = (a < b) | ((a == b) & s_in);
            if (is_s & (s_in ^ 1)) place(i);
            s_in = is_s;
        }
    }

    const bool limited = mode == SortMode::limited || mode == SortMode::limited_early;
    std::int64_t budget = static_cast<std::int64_t>(n < 99900 ? 100 : 25) * n;
    const std::int64_t budget0 = budget;
    // Where the fallback follows, a block that is not a power of a shorter
    // one (its L and index then do not depend on the path) gives up once the
    // work spent runs well ahead of the share of B* rotations sorted: such
    // blocks go on to exceed the limit as a rule.
    const bool early = mode == SortMode::limited_early && block_period(t, n) == n;
    double total = 0, seen = 0;
    std::size_t key_room = 0;
    std::uint64_t* keys = nullptr;
    double min_used = 0.35, ratio = 1.5;
    if (early) {
        std::uint32_t m = 0;
        for (std::uint32_t b = 0; b < 65536; ++b) m += work[b] - start[b];
        total = m;
        // Where the fallback follows the buffer has room for it too.
        const std::size_t size = std::max(bwt_induced_size(n), bwt_doubling_size(n));
        keys = keys_behind(l, n, buf, size, &key_room);
        // Where the doubling on the B* rotations alone can finish and its
        // arrays stay in cache, it orders long repeats faster than the
        // comparisons: give up sooner.
        DoublingRoom unused;
        if (m <= 65536 && place_doubling(l, n, m, buf, size, &unused)) {
            min_used = 0.1;
            ratio = 1.0;
        }
    }
    const RotationText text{t, n, 2 * std::size_t{n}};
    for (std::uint32_t c0 = cmin; c0 < cmax; ++c0) {
        for (std::uint32_t c1 = c0 + 1; c1 <= cmax; ++c1) {
            const std::uint32_t b = (c0 << 8) | c1;
            const std::uint32_t count = work[b] - start[b];
            if (count < 2) {
                seen += count;
                continue;
            }
            if (early) {
                const double used = static_cast<double>(budget0 - budget) / static_cast<double>(budget0);
                if (used > min_used && used > ratio * seen / total) {
                    *free_slot(l) = b;  // as when the limit is exceeded in this bucket
                    return false;
                }
                seen += count;
            }
            if (mode == SortMode::prefix) {
                sort_rotation_prefixes(text, sa + start[b], count, 2, kPrefixDepth);
            } else if (early && count <= key_room) {
                if (!sort_prefix_first(text, sa + start[b], count, keys, &budget)) {
                    *free_slot(l) = b;
                    return false;
                }
            } else if (!sort_rotations(text, sa + start[b], count, 2, limited, limited ? &budget : nullptr)) {
                // The buckets before this one are sorted and this one holds
                // its rotations in some order: bwt_induced_resume goes on
                // from here.
                *free_slot(l) = b;
                return false;
            }
        }
    }

    induce(l, dst, n, index, cmin, cmax);
    if (sa_out) *sa_out = sa;
    return true;
}

std::uint32_t* bwt_induced_resume(std::uint8_t* dst, std::uint32_t n, std::uint8_t* buf) noexcept {
    const Layout l = layout(buf, n);
    const std::uint32_t first = *free_slot(l);
    std::uint32_t cmin, cmax;
    used_rows(l.start, &cmin, &cmax);
    const RotationText text{l.t, n, 2 * std::size_t{n}};
    for (std::uint32_t c0 = first >> 8; c0 < cmax; ++c0) {
        for (std::uint32_t c1 = c0 == first >> 8 ? first & 255 : c0 + 1; c1 <= cmax; ++c1) {
            const std::uint32_t b = (c0 << 8) | c1;
            const std::uint32_t count = l.work[b] - l.start[b];
            if (count >= 2) sort_rotation_prefixes(text, l.sa + l.start[b], count, 2, kPrefixDepth);
        }
    }
    std::uint32_t unused = 0;
    induce(l, dst, n, &unused, cmin, cmax);
    return l.sa;
}

bool bwt_induced_finish(std::uint8_t* dst, std::uint32_t n, std::uint32_t* index, std::uint8_t* buf,
                        std::size_t size) noexcept {
    const Layout l = layout(buf, n);
    std::uint32_t* const work = l.work;
    const std::uint32_t* const start = l.start;
    std::uint32_t* const sa = l.sa;
    std::uint32_t cmin, cmax;
    used_rows(start, &cmin, &cmax);
    std::uint32_t m = 0;
    for (std::uint32_t b = 0; b < 65536; ++b) m += work[b] - start[b];

    // The B* rotations are gathered at the front of SA; the B* counts per 64
    // positions (in room kept for n entries) and four arrays of m entries go
    // behind them and SA.
    std::uint32_t* const tail = sa + n;
    DoublingRoom room;
    if (!place_doubling(l, n, m, buf, size, &room)) return false;
    std::uint32_t* const pos = room.pos;
    std::uint32_t* const rank = room.rank;
    std::uint32_t* const glen = room.glen;
    std::uint32_t* const key = room.key;

    // Buckets from the one the limited sort gave up on are ordered on their
    // first kPrefixDepth bytes; all are gathered in bucket order.
    const std::uint32_t first = *free_slot(l);
    const RotationText text{l.t, n, 2 * std::size_t{n}};
    // Until the map is built the room behind SA is free for the keys.
    std::size_t key_room;
    std::uint64_t* const keys = keys_behind(l, n, buf, size, &key_room);
    std::uint32_t done = 0, filled = 0;
    for (std::uint32_t c0 = cmin; c0 < cmax; ++c0) {
        for (std::uint32_t c1 = c0 + 1; c1 <= cmax; ++c1) {
            const std::uint32_t b = (c0 << 8) | c1;
            const std::uint32_t count = work[b] - start[b];
            if (count == 0) continue;
            if (b < first) done += count;
            else if (count >= 2)
                sort_rotation_prefixes(text, sa + start[b], count, 2, kPrefixDepth, count <= key_room ? keys : nullptr);
            std::memmove(sa + filled, sa + start[b], std::size_t{count} * sizeof(std::uint32_t));
            filled += count;
        }
    }

    // The B* positions in increasing order, through a bit per position in
    // dst (free until the output is written): cheaper than classifying the
    // positions again.
    const std::size_t bytes = (std::size_t{n} + 7) / 8;
    std::memset(dst, 0, bytes);
    for (std::uint32_t x = 0; x < m; ++x) dst[sa[x] >> 3] |= static_cast<std::uint8_t>(1u << (sa[x] & 7));
    // The doubling numbers the B* positions from the bits and the count
    // below each 64 of them (behind SA, where the room is free now).
    std::uint32_t* const before = tail;
    std::uint32_t c = 0;
    for (std::size_t at = 0; at < bytes; at += 8) {
        before[at / 8] = c;
        std::uint64_t bits = 0;
        for (std::size_t q = at + 8 < bytes ? at + 8 : bytes; q-- > at;) bits = (bits << 8) | dst[q];
        for (; bits != 0; bits &= bits - 1)
            pos[c++] = static_cast<std::uint32_t>(8 * at) + static_cast<std::uint32_t>(std::countr_zero(bits));
    }
    sort_bstar_by_doubling(text, sa, m, done, pos, dst, before, rank, reinterpret_cast<std::int32_t*>(glen), key);

    // Back to the bucket fronts, last bucket first (each moves up or stays).
    for (std::uint32_t c0 = cmax; c0-- > cmin;) {
        for (std::uint32_t c1 = cmax; c1 > c0; --c1) {
            const std::uint32_t b = (c0 << 8) | c1;
            const std::uint32_t count = work[b] - start[b];
            if (count == 0) continue;
            filled -= count;
            std::memmove(sa + start[b], sa + filled, std::size_t{count} * sizeof(std::uint32_t));
        }
    }
    induce(l, dst, n, index, cmin, cmax);
    return true;
}

}  // namespace qel::bzip2
