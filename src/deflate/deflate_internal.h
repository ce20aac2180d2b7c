// Internals shared by the Deflate matchers, the hash helpers and the Huffman
// coder: the matcher job description, the hash step, the match comparison and
// the kernels behind the exported entry points.
#pragma once

#include <cstdint>
#include <emmintrin.h>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "deflate_codes.h"
#include "qeldc.h"

namespace qel::deflate {

inline constexpr std::uint32_t kMaxMatch = 258;

// The 4-byte position hash of the chained matchers.
inline std::uint32_t hash4(const std::uint8_t* p, std::uint32_t mask) noexcept {
    return core::crc32c_step(0, core::load_le32(p)) & mask;
}

// Number of equal leading bytes of a and b, at most max_len. Reads nothing
// at or beyond a + max_len or b + max_len.
inline std::uint32_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max_len) noexcept {
    std::uint32_t n = 0;
    // Most candidates differ within 8 bytes; long matches go 16 at a time.
    if (max_len >= 8) {
        const std::uint64_t x = core::load_le64(a) ^ core::load_le64(b);
        if (x != 0) return static_cast<std::uint32_t>(__builtin_ctzll(x) >> 3);
        n = 8;
        while (n + 16 <= max_len) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
            const unsigned ne = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb))) ^ 0xFFFFu;
            if (ne != 0) return n + static_cast<std::uint32_t>(__builtin_ctz(ne));
            n += 16;
        }
    }
    while (n + 8 <= max_len) {
        const std::uint64_t x = core::load_le64(a + n) ^ core::load_le64(b + n);
        if (x != 0) return n + static_cast<std::uint32_t>(__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < max_len && a[n] == b[n]) ++n;
    return n;
}

// One matcher call, after the argument checks. In/out values are plain
// fields; the kernel updates them and the entry point writes them back.
struct MatchJob {
    const std::uint8_t* src;     // first unconsumed byte
    std::uint32_t remaining;
    std::uint32_t index;         // position of *src
    const std::uint8_t* window;  // end of the history
    std::uint32_t win_size;
    std::int32_t* head;
    std::int32_t* chain;
    std::uint32_t hash_size;
    std::uint32_t* lit_stat;
    std::uint32_t* dist_stat;
    std::uint8_t* pair_lit;
    std::uint16_t* pair_dist;
    std::uint32_t pair_cap;      // on return: capacity minus pairs written
    std::int32_t flush;
};

// Bumps the 16-bit count in the low half of a statistics entry; it wraps and
// the high half is left alone.
inline void bump_count(std::uint32_t* table, unsigned sym) noexcept {
    auto* half = reinterpret_cast<std::uint8_t*>(table + sym);
    core::store_le16(half, static_cast<std::uint16_t>(core::load_le16(half) + 1u));
}

// The working view of one matcher call: position arithmetic in 64 bits, the
// tables, and the pair writer.
struct MatchCtx {
    const std::uint8_t* src;
    const std::uint8_t* window;
    std::int64_t index;
    std::int32_t* head;
    std::int32_t* chain;
    std::uint32_t hash_mask;
    std::uint32_t win_mask;
    std::uint64_t win_size;
    std::uint32_t* lit_stat;
    std::uint32_t* dist_stat;
    std::uint8_t* pair_lit;
    std::uint16_t* pair_dist;
    std::uint32_t pairs = 0;

    explicit MatchCtx(const MatchJob& j) noexcept
        : src(j.src), window(j.window), index(j.index), head(j.head), chain(j.chain), hash_mask(j.hash_size - 1),
          win_mask(j.win_size - 1), win_size(j.win_size), lit_stat(j.lit_stat), dist_stat(j.dist_stat),
          pair_lit(j.pair_lit), pair_dist(j.pair_dist) {}

    // Byte at a position of this call's source (p >= index).
    const std::uint8_t* cur(std::int64_t p) const noexcept { return src + (p - index); }
    // Byte at a candidate position, which may lie in the history. With the
    // window pointer at the source (the documented use) one base serves both.
    const std::uint8_t* at(std::int64_t c) const noexcept {
        return (c >= index || window == src ? src : window) + (c - index);
    }
    // A candidate is usable when it lies less than a window size back. A
    // candidate at or after p (only possible with corrupted tables) is
    // treated as unusable as well.
    bool usable(std::int64_t p, std::int64_t c) const noexcept {
        return static_cast<std::uint64_t>(p - c) - 1u < win_size - 1u;
    }
    // Inserts p into head and chain; returns the previous head entry.
    std::int32_t insert(std::int64_t p) noexcept {
        const std::uint32_t h = hash4(cur(p), hash_mask);
        const std::int32_t c = head[h];
        chain[static_cast<std::uint32_t>(p) & win_mask] = c;
        head[h] = static_cast<std::int32_t>(p);
        return c;
    }
    // Inserts the positions [from, to) in order, as insert() one by one
    // would. Four at a time: their head entries are all loaded before any
    // store, so the loads overlap rather than queue behind the stores of the
    // previous position; equal hashes inside a group take the chain link
    // from the group itself.
    void insert_run(std::int64_t from, std::int64_t to) noexcept {
        std::int64_t q = from;
        for (; q + 4 <= to; q += 4) {
            const std::uint8_t* b = cur(q);
            const std::uint32_t h0 = hash4(b, hash_mask), h1 = hash4(b + 1, hash_mask);
            const std::uint32_t h2 = hash4(b + 2, hash_mask), h3 = hash4(b + 3, hash_mask);
            const std::int32_t q0 = static_cast<std::int32_t>(q);
            std::int32_t c0 = head[h0], c1 = head[h1], c2 = head[h2], c3 = head[h3];
            c1 = h1 == h0 ? q0 : c1;
            c2 = h2 == h1 ? q0 + 1 : h2 == h0 ? q0 : c2;
            c3 = h3 == h2 ? q0 + 2 : h3 == h1 ? q0 + 1 : h3 == h0 ? q0 : c3;
            std::int32_t* ch = chain;
            ch[static_cast<std::uint32_t>(q0) & win_mask] = c0;
            ch[static_cast<std::uint32_t>(q0 + 1) & win_mask] = c1;
            ch[static_cast<std::uint32_t>(q0 + 2) & win_mask] = c2;
            ch[static_cast<std::uint32_t>(q0 + 3) & win_mask] = c3;
            head[h0] = q0;
            head[h1] = q0 + 1;
            head[h2] = q0 + 2;
            head[h3] = q0 + 3;
        }
        for (; q < to; ++q) insert(q);
    }
    void literal(std::uint8_t b) noexcept {
        pair_lit[pairs] = b;
        pair_dist[pairs] = 0;
        ++pairs;
        bump_count(lit_stat, b);
    }
    void match(std::uint32_t len, std::uint32_t dist) noexcept {
        pair_lit[pairs] = static_cast<std::uint8_t>(len - 3);
        pair_dist[pairs] = static_cast<std::uint16_t>(dist);
        ++pairs;
        bump_count(lit_stat, 257u + kLengthCode[len - 3]);
        bump_count(dist_stat, dist_code(dist));
    }
};

// Result of a chain walk: the best length (the starting length when nothing
// beat it) and its candidate.
struct ChainBest {
    std::uint32_t len;
    std::int64_t cand;
};

// Walks the hash chain from candidate c (usable) for position p: a candidate
// must agree at the current best length (a 4-byte test ending there) and
// then be longer than the best; the walk stops at stop_len, after `limit`
// candidates or at an unusable entry. kCut applies the greedy good-length
// cut. Needs best_len < max_len; reads nothing at or beyond pp + max_len.
// kOneBase: the window pointer equals the source pointer, so candidates and
// the current position share one origin.
template <bool kOneBase, bool kCut>
inline ChainBest walk_chain(const MatchCtx& x, std::int64_t p, std::int64_t c, const std::uint8_t* pp,
                            std::uint32_t best_len, std::uint32_t max_len, std::uint32_t stop_len,
                            std::int32_t limit, std::int32_t good) noexcept {
    // Starting at or above the stop length, only the first candidate is looked at.
    if (best_len >= stop_len) limit = 1;
    // Address arithmetic in integers: the origin of positions may lie
    // before the buffer, and only in-buffer addresses are formed from it.
    const std::uintptr_t origin = reinterpret_cast<std::uintptr_t>(x.src) - static_cast<std::uintptr_t>(x.index);
    // Most candidates fail the 4-byte test: that path is kept short, the
    // limit counted down and the test's address folded into one base.
    std::uintptr_t test_base = origin + best_len - 3;
    std::int64_t best = -1;
    bool cut = false;
    std::int32_t left = limit;  // limit minus the candidates examined
    std::uint32_t want = core::load_le32(pp + best_len - 3);
    for (;;) {
        --left;
        const std::uint8_t* tp =
            kOneBase ? reinterpret_cast<const std::uint8_t*>(test_base + static_cast<std::uintptr_t>(c))
                     : x.at(c) + best_len - 3;
        if (core::load_le32(tp) == want) {
            const std::uint8_t* cp =
                kOneBase ? reinterpret_cast<const std::uint8_t*>(origin + static_cast<std::uintptr_t>(c)) : x.at(c);
            const std::uint32_t n = match_length(cp, pp, max_len);
            if (n > best_len) {
                if (kCut && !cut && best_len <= 15 && static_cast<std::int32_t>(n < 16 ? n : 16) >= good) {
                    left -= limit - (limit >> 2);
                    cut = true;
                }
                best_len = n;
                best = c;
                if (best_len >= stop_len) break;
                want = core::load_le32(pp + best_len - 3);
                test_base = origin + best_len - 3;
            }
        }
        if (left <= 0) break;
        c = x.chain[static_cast<std::uint32_t>(c) & x.win_mask];
        if (!x.usable(p, c)) break;
    }
    return {best_len, best};
}

// A plain greedy pass over [p, end) as the chained greedy matcher runs it;
// the lazy matcher falls back to it with the good, nice and insert limits
// switched off. main_stop and main_max are the main loop's stop position
// and match length limit; the flush tail and the final literals follow when
// job.flush >= 2. Returns the position reached.
struct GreedyConfig {
    std::int32_t chain_length;
    std::int32_t good_length;   // above 16: never cuts
    std::uint32_t nice_length;
    std::int64_t insert_limit;
};
std::int64_t greedy_pass(MatchCtx& x, const GreedyConfig& g, std::int64_t p, std::int64_t end, std::int64_t main_stop,
                         std::uint32_t main_max, std::uint32_t cap, std::int32_t flush) noexcept;

// The literals at the end of a flushing call of the chained matchers.
inline std::int64_t final_literals(MatchCtx& x, std::int64_t p, std::int64_t end, std::uint32_t cap) noexcept {
    for (; p < end && x.pairs < cap; ++p) {
        if (p < end - 3) {
            x.insert(p);
        } else {
            // The last three positions cannot be hashed; their chain entries
            // are cleared when they hold nothing this call can trust.
            std::int32_t& e = x.chain[static_cast<std::uint32_t>(p) & x.win_mask];
            if (e >= p || e < x.index) e = -static_cast<std::int32_t>(x.win_size);
        }
        x.literal(*x.cur(p));
    }
    return p;
}


void lz77_greedy(MatchJob& job, const QelDeflateLZ77Params& params) noexcept;
void lz77_lazy(MatchJob& job, const QelDeflateLZ77Params& params) noexcept;

// Rebases the head (and, unless head_only, chain) entries and the index when
// the positions of this call would come near 2^31.
void lz77_rebase(MatchJob& job, bool head_only) noexcept;

void update_hash(const std::uint8_t* src, std::uint32_t pos, std::uint32_t len, std::int32_t* head,
                 std::uint32_t hash_size, std::int32_t* chain, std::uint32_t win_size, bool hash4_mode) noexcept;

void huff_encode(const std::uint8_t* lit, const std::uint16_t* dist, std::int32_t count, std::uint16_t* bit_buf,
                 std::uint32_t* bit_count, const std::uint32_t* lit_codes, const std::uint32_t* dist_codes,
                 std::uint8_t* dst, std::uint32_t* dst_index) noexcept;

}  // namespace qel::deflate
