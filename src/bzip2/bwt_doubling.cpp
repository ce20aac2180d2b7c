// Prefix-doubling sort of rotations: refines groups of rotations with equal
// prefixes of length h to length 2h by the ranks h positions on. Its cost
// does not depend on how repetitive the block is, which is why it takes
// over where comparison sorting gets slow.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "bzip2/bwt_doubling.h"
#include "bzip2/stages_internal.h"
#include "core/mem.h"

namespace qel::bzip2 {

namespace {

struct Group {
    std::uint32_t* sa;
    std::uint32_t* key;

    void swap2(std::uint32_t a, std::uint32_t b) noexcept {
        std::swap(sa[a], sa[b]);
        std::swap(key[a], key[b]);
    }

    // Sorts [lo, hi) by key and calls run(a, b) for each run [a, b) of
    // equal keys, in order.
    template <class F>
    void split(std::uint32_t lo, std::uint32_t hi, F run) noexcept {
        if (hi - lo == 2) {
            if (key[lo] > key[lo + 1]) swap2(lo, lo + 1);
        } else {
            sort(lo, hi);
        }
        for (std::uint32_t a = lo; a < hi;) {
            std::uint32_t b = a + 1;
            while (b < hi && key[b] == key[a]) ++b;
            run(a, b);
            a = b;
        }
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

// Group lengths as the doubling sorts keep them: at the start of an
// unsorted group its length (2 or more) and in the next slot what its
// members are known to share; -k at the start of k finished slots.
struct Runs {
    std::uint32_t* sa;
    std::uint32_t* rank;
    std::int32_t* glen;
    std::int64_t fin = -1;  // start of the finished run being extended
    bool unsorted = false;

    // Records sa[a, b) as a run split from (or formed as) the group at
    // `group`, sharing `shared`; the first run keeps the group's rank.
    void record(std::uint32_t a, std::uint32_t b, std::uint32_t group, std::int32_t shared) noexcept {
        if (a != group)
            for (std::uint32_t q = a; q < b; ++q) rank[sa[q]] = a;
        if (b - a >= 2) {
            glen[a] = static_cast<std::int32_t>(b - a);
            glen[a + 1] = shared;
            unsorted = true;
            fin = -1;
        } else if (fin >= 0) {
            --glen[fin];
        } else {
            fin = a;
            glen[a] = -1;
        }
    }
};

// From this length on the key array (from 14n bytes into buf) lies past
// the induced sort's state (at most 6n + 524484 bytes), which
// bwt_induced_resume then finds intact.
constexpr std::uint32_t kResumeMin = 65561;
static_assert(14ull * kResumeMin >= 6ull * kResumeMin + 524484);

}  // namespace

// The periods of s that divide n are the multiples of the smallest one, so it
// is reached by dividing out one prime factor at a time while what is left
// remains a period; with s of period p, p / q is one when u is.
std::uint32_t block_period(const std::uint8_t* s, std::uint32_t n) noexcept {
    std::uint32_t p = n;
    for (bool reduced = true; reduced;) {
        reduced = false;
        std::uint32_t rest = p;
        for (std::uint32_t q = 2; q <= rest; ++q) {
            if (rest % q != 0) {
                if (q * q > rest) q = rest - 1;  // what is left is prime
                continue;
            }
            while (rest % q == 0) rest /= q;
            const std::uint32_t d = p / q;
            if (std::memcmp(s, s + d, p - d) == 0) {
                p = d;
                reduced = true;
                break;
            }
        }
    }
    return p;
}

void bwt_doubling(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index,
                  std::uint8_t* buf, bool may_induce) noexcept {
    // Fewer than two distinct byte values: one repeated byte.
    if (n == 1 || std::memcmp(src, src + 1, n - 1) == 0) {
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

    // A block u^k never splits its groups of identical rotations: transform
    // u and repeat each of its output bytes k times.
    const std::uint32_t p = block_period(src, n);
    if (p < n) {
        const std::uint32_t k = n / p;
        std::uint32_t sub = 0;
        if (p < kSmallBlock) bwt_small(src, dst, p, &sub);
        else if (!may_induce || !bwt_induced(src, dst, p, &sub, buf, SortMode::limited_early))
            bwt_doubling(src, dst, p, &sub, buf, may_induce);
        for (std::uint32_t j = p; j-- > 0;) std::memset(dst + std::size_t{j} * k, dst[j], k);
        *index = sub * k;
        return;
    }

    if (may_induce &&
        bwt_induced_finish(dst, n, index, buf, std::max(bwt_induced_size(n), bwt_doubling_size(n))))
        return;

    bool unsorted = false;
    std::uint32_t h0 = 1;
    if (may_induce && n > 2 * kPrefixDepth) {
        // Start from an array sorted on the first kPrefixDepth bytes, which
        // the induced sort gives cheaply when it compares no further.
        std::uint32_t* sorted = nullptr;
        if (n >= kResumeMin) {
            sorted = bwt_induced_resume(dst, n, buf);
        } else {
            std::uint32_t unused = 0;
            bwt_induced(src, dst, n, &unused, buf, SortMode::prefix, &sorted);
        }
        std::memmove(sa, sorted, std::size_t{n} * sizeof(std::uint32_t));
        Runs runs{sa, rank, glen};
        for (std::uint32_t a = 0; a < n;) {
            std::uint32_t b = a + 1;
            while (b < n && same_prefix(buf + sa[b], buf + sa[a])) ++b;
            for (std::uint32_t q = a; q < b; ++q) rank[sa[q]] = a;
            runs.record(a, b, a, static_cast<std::int32_t>(kPrefixDepth));
            a = b;
        }
        unsorted = runs.unsorted;
        h0 = kPrefixDepth;
    } else {
        // Initial groups by the first two bytes (the first one for blocks too
        // small to hold the 65536 counters in the key array).
        const bool two = n >= 65536;
        const std::uint32_t buckets = two ? 65536 : 256;
        // Bucket starts (then counts) and fill pointers: in the key and group
        // arrays for two bytes, which then hold at least 65536 entries.
        std::uint32_t start_small[256], fill_small[256];
        std::uint32_t* start = two ? key : start_small;
        std::uint32_t* fill = two ? reinterpret_cast<std::uint32_t*>(glen) : fill_small;
        std::memset(start, 0, buckets * sizeof(std::uint32_t));
        auto bucket = [&](std::uint32_t i) noexcept {
            return two ? (std::uint32_t{src[i]} << 8) | src[i + 1 == n ? 0 : i + 1] : std::uint32_t{src[i]};
        };
        for (std::uint32_t i = 0; i < n; ++i) ++start[bucket(i)];
        std::uint32_t sum = 0;
        for (std::uint32_t c = 0; c < buckets; ++c) {
            const std::uint32_t k = start[c];
            start[c] = sum;
            fill[c] = sum;
            sum += k;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t c = bucket(i);
            sa[fill[c]++] = i;
            rank[i] = start[c];
        }
        for (std::uint32_t c = 0; c < buckets; ++c) start[c] = fill[c] - start[c];
        {
            std::int64_t fin = -1;  // start of the finished run being extended
            std::uint32_t pos = 0;
            for (std::uint32_t c = 0; c < buckets; ++c) {
                const std::uint32_t k = start[c];
                if (k == 0) continue;
                if (k >= 2) {
                    glen[pos] = static_cast<std::int32_t>(k);
                    glen[pos + 1] = two ? 2 : 1;
                    unsorted = true;
                    fin = -1;
                } else if (fin >= 0) {
                    --glen[fin];
                } else {
                    fin = pos;
                    glen[pos] = -1;
                }
                pos += k;
            }
        }
        h0 = two ? 2 : 1;
    }

    // Every unsorted group keeps the length of the prefix its members are
    // known to share in its second slot of glen. A round sorts each group
    // by the rank `depth` positions on and splits it by equal keys; members
    // whose keys fall in one group G2 then share depth + depth(G2) bytes
    // (twice the depth when G2 is the group itself). Ranks and depths are
    // updated in place, so groups refined later in a round (in array order,
    // which keeps the group data sequential in memory) already see the
    // refinements made earlier in it. All rotations differ (periodic blocks
    // were handled above), so a depth stays below n.
    Group g{sa, key};
    (void)h0;
    while (unsorted) {
        unsorted = false;
        std::int64_t fin = -1;
        for (std::uint32_t j = 0; j < n;) {
            const std::int32_t len = glen[j];
            if (len < 0) {
                if (fin >= 0) glen[fin] += len;
                else fin = j;
                j += static_cast<std::uint32_t>(-len);
                continue;
            }
            const std::uint32_t end = j + static_cast<std::uint32_t>(len);
            const std::uint32_t d = static_cast<std::uint32_t>(glen[j + 1]);
            bool same = true;
            {
                std::uint32_t p = sa[j] + d;
                if (p >= n) p -= n;
                const std::uint32_t k0 = rank[p];
                key[j] = k0;
                // Scattered reads: the depth of the first key's group, and
                // the first key of the next group when it follows directly.
                __builtin_prefetch(&glen[k0 + 1]);
                if (end + 1 < n && glen[end] > 0) {
                    std::uint32_t f = sa[end] + static_cast<std::uint32_t>(glen[end + 1]);
                    if (f >= n) f -= n;
                    __builtin_prefetch(&rank[f]);
                }
                for (std::uint32_t q = j + 1; q < end; ++q) {
                    std::uint32_t r = sa[q] + d;
                    if (r >= n) r -= n;
                    const std::uint32_t k = rank[r];
                    key[q] = k;
                    same &= k == k0;
                }
            }
            auto depth_of = [&](std::uint32_t k) noexcept -> std::int32_t {
                return static_cast<std::int32_t>(d + (k == j ? d : static_cast<std::uint32_t>(glen[k + 1])));
            };
            if (same) {
                glen[j + 1] = depth_of(key[j]);
                unsorted = true;
                fin = -1;
                j = end;
                continue;
            }
            Runs runs{sa, rank, glen, fin, unsorted};
            g.split(j, end, [&](std::uint32_t a, std::uint32_t b) noexcept {
                runs.record(a, b, j, b - a >= 2 ? depth_of(key[a]) : 0);
            });
            fin = runs.fin;
            unsorted = runs.unsorted;
            j = end;
        }
    }

    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t i = sa[j];
        dst[j] = src[i == 0 ? n - 1 : i - 1];
        if (i == 0) *index = j;
    }
}

void sort_bstar_by_doubling(const RotationText& text, std::uint32_t* bs, std::uint32_t m, std::uint32_t done,
                            const std::uint32_t* pos, const std::uint8_t* bits, const std::uint32_t* before,
                            std::uint32_t* rank, std::int32_t* glen, std::uint32_t* key) noexcept {
    const std::uint8_t* t = text.t;
    const std::uint32_t n = text.n;
    // The number of the B* rotation at position p: the B* positions below it.
    auto number_of = [&](std::uint32_t p) noexcept {
        const std::uint64_t below = core::load_le64(bits + 8 * std::size_t{p >> 6}) & ((std::uint64_t{1} << (p & 63)) - 1);
        return before[p >> 6] + static_cast<std::uint32_t>(std::popcount(below));
    };
    // Below, the B* rotations come to be known by their number in text order.

    // The B* positions continued cyclically a block further.
    auto pos_at = [&](std::uint64_t u) noexcept -> std::uint64_t {
        return u < m ? pos[u] : pos[u - m] + std::uint64_t{n};
    };
    // Rotations that share a prefix of d bytes have their B* positions at
    // the same offsets as far as the types are fixed by those bytes, which
    // holds for every B* position whose successor starts 2 bytes or more
    // before the end of the prefix. Returns how many such B* positions
    // follow B* rotation k.
    auto steps_within = [&](std::uint32_t k, std::uint64_t d) noexcept {
        const std::uint64_t limit = pos[k] + d;
        std::uint32_t h = 0;
        while (h + 2 < m && pos_at(std::uint64_t{k} + h + 2) + 2 <= limit) ++h;
        return h;
    };

    // A group shares its first glen[j + 1] B* substrings when that is
    // positive, else -glen[j + 1] bytes.
    Runs runs{bs, rank, glen};
    // Orders a group that shares d bytes but no whole B* substring by
    // comparing bytes, far enough for its runs to share one.
    auto split_by_bytes = [&](std::uint32_t j, std::uint32_t end, std::uint32_t d) noexcept {
        const std::uint32_t len = end - j;
        std::uint32_t* tp = key + j;
        for (std::uint32_t q = j; q < end; ++q) tp[q - j] = pos[bs[q]];
        const std::uint64_t a0 = tp[0];
        std::uint64_t stop = std::uint64_t{d} + kPrefixDepth;
        if (m >= 3 && pos_at(std::uint64_t{bs[j]} + 2) + 2 - a0 > stop) stop = pos_at(std::uint64_t{bs[j]} + 2) + 2 - a0;
        if (m < 3 || stop + 8 > n) {
            sort_rotations(text, tp, len, d, false, nullptr);
            for (std::uint32_t q = j; q < end; ++q) {
                bs[q] = number_of(tp[q - j]);
                rank[bs[q]] = q;
            }
            for (std::uint32_t a = j; a < end; ++a) runs.record(a, a + 1, a, 0);
            return;
        }
        const auto s32 = static_cast<std::uint32_t>(stop);
        sort_rotation_prefixes(text, tp, len, d, s32);
        for (std::uint32_t q = j; q < end; ++q) bs[q] = number_of(tp[q - j]);
        for (std::uint32_t a = j; a < end;) {
            std::uint32_t b = a + 1;
            while (b < end && std::memcmp(t + pos[bs[b]] + d, t + pos[bs[a]] + d, s32 - d) == 0) ++b;
            runs.record(a, b, j, -static_cast<std::int32_t>(s32));
            a = b;
        }
    };

    // Runs of equal prefixes, found while bs holds positions, which then
    // become B* numbers, each with its run's start as its rank.
    for (std::uint32_t a = 0; a < done; ++a) {
        const std::uint32_t k = number_of(bs[a]);
        bs[a] = k;
        rank[k] = a;
        runs.record(a, a + 1, a, 0);
    }
    for (std::uint32_t a = done; a < m;) {
        std::uint32_t b = a + 1;
        while (b < m && same_prefix(t + bs[b], t + bs[a])) ++b;
        for (std::uint32_t q = a; q < b; ++q) {
            const std::uint32_t k = number_of(bs[q]);
            bs[q] = k;
            rank[k] = a;
        }
        runs.record(a, b, a, -static_cast<std::int32_t>(kPrefixDepth));
        a = b;
    }

    // Doubling on the B* substrings: members of a group that share h of
    // them are ordered as the B* rotations h further on, whose ranks are
    // known; equal ranks share h + (what that group shares) substrings.
    Group g{bs, key};
    while (runs.unsorted) {
        runs.unsorted = false;
        runs.fin = -1;
        for (std::uint32_t j = 0; j < m;) {
            const std::int32_t len = glen[j];
            if (len < 0) {
                if (runs.fin >= 0) glen[runs.fin] += len;
                else runs.fin = j;
                j += static_cast<std::uint32_t>(-len);
                continue;
            }
            const std::uint32_t end = j + static_cast<std::uint32_t>(len);
            std::uint32_t h;
            if (glen[j + 1] > 0) {
                h = static_cast<std::uint32_t>(glen[j + 1]);
            } else {
                const auto d = static_cast<std::uint32_t>(-glen[j + 1]);
                h = steps_within(bs[j], d);
                if (h == 0) {
                    split_by_bytes(j, end, d);
                    j = end;
                    continue;
                }
            }
            bool same = true;
            for (std::uint32_t q = j; q < end; ++q) {
                std::uint32_t r = bs[q] + h;
                if (r >= m) r -= m;
                const std::uint32_t kq = rank[r];
                key[q] = kq;
                same &= kq == key[j];
            }
            // Groups are recorded with a byte count only until their first
            // round, so a group of rank kk other than this one that still
            // has one shares at least the B* substrings that count fixes.
            auto steps_of = [&](std::uint32_t kk) noexcept -> std::int32_t {
                std::uint32_t h2 = h;
                if (kk != j) {
                    const std::int32_t v = glen[kk + 1];
                    h2 = v > 0 ? static_cast<std::uint32_t>(v) : steps_within(bs[kk], static_cast<std::uint32_t>(-v));
                }
                return static_cast<std::int32_t>(h + h2);
            };
            if (same) {
                glen[j + 1] = steps_of(key[j]);
                runs.unsorted = true;
                runs.fin = -1;
                j = end;
                continue;
            }
            g.split(j, end, [&](std::uint32_t a, std::uint32_t b) noexcept {
                runs.record(a, b, j, b - a >= 2 ? steps_of(key[a]) : 0);
            });
            j = end;
        }
    }
    // Every rank is now its rotation's slot.
    for (std::uint32_t k = 0; k < m; ++k) bs[rank[k]] = pos[k];
}

}  // namespace qel::bzip2
