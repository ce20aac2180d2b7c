// The greedy matchers: the chained one (4-byte hash, hash chains) and the
// single-probe one (3-byte rolling hash, head table only), plus the pieces
// of the flush tail that the lazy matcher shares.
#include <algorithm>
#include <climits>

#include "deflate_internal.h"

namespace qel::deflate {

namespace {

// One position of the chained greedy matcher; returns the next position.
// max_len >= 4 keeps every read below p + max_len + 3 (the hash of the last
// inner position), which the callers keep inside the source.
// The head entry of the next position, loaded before this position's
// stores so that the load need not wait behind them; kept when this
// position ends as a literal.
struct Ahead {
    bool valid = false;
    std::uint32_t h = 0;
    std::int32_t c = 0;
};

template <bool kTail, bool kOneBase, bool kCut = !kTail>
inline std::int64_t greedy_step(MatchCtx& x, const GreedyConfig& g, std::int64_t p, std::int64_t end,
                                std::uint32_t max_len, Ahead& ahead) noexcept {
    const std::uint8_t* pp = x.cur(p);
    std::int64_t c;
    std::uint32_t next_h = 0;
    std::int32_t next_c = 0;
    if constexpr (kTail) {
        c = x.insert(p);
    } else {
        const std::uint32_t h = ahead.valid ? ahead.h : hash4(pp, x.hash_mask);
        const std::int32_t c0 = ahead.valid ? ahead.c : x.head[h];
        next_h = hash4(pp + 1, x.hash_mask);
        next_c = x.head[next_h];
        x.chain[static_cast<std::uint32_t>(p) & x.win_mask] = c0;
        x.head[h] = static_cast<std::int32_t>(p);
        if (next_h == h) next_c = static_cast<std::int32_t>(p);
        c = c0;
        ahead.valid = false;
    }
    std::uint32_t best_len = 3;
    std::int64_t best = 0;
    if ((!kTail || max_len >= 4) && x.usable(p, c)) {
        const ChainBest r = walk_chain<kOneBase, kCut>(x, p, c, pp, 3, max_len, std::min(g.nice_length, max_len),
                                                          g.chain_length, g.good_length);
        best_len = r.len;
        best = r.cand;
    }
    if (best_len < 4) {
        x.literal(*pp);
        if constexpr (!kTail) ahead = {true, next_h, next_c};
        return p + 1;
    }
    const std::uint32_t dist = static_cast<std::uint32_t>(p - best);
    x.match(best_len, dist);
    std::int64_t from = p + best_len;  // inner positions to insert: [from, p + best_len)
    if (best_len <= dist) {
        if (best_len <= g.insert_limit) from = p + 1;
    } else if (dist <= g.insert_limit) {
        from = p + std::max<std::int64_t>(best_len - dist, 4) - 3;
    }
    const std::int64_t q_end = p + best_len;
    // The head entry after the match is loaded before the inner positions
    // are inserted; an inner position with the same hash becomes it
    // instead. Its hash bytes lie in the source unless a call with 261
    // bytes left ends with a match of 258.
    if (!kTail && q_end + 4 <= end) {
        const std::uint32_t nh = hash4(x.cur(q_end), x.hash_mask);
        std::int32_t nc = x.head[nh];
        std::int64_t q = from;
        if (q == p + 1 && q < q_end) {
            // The first inner position's hash and head entry were loaded
            // with this position's insert, and nothing has been stored since.
            x.chain[static_cast<std::uint32_t>(q) & x.win_mask] = next_c;
            x.head[next_h] = static_cast<std::int32_t>(q);
            if (next_h == nh) nc = static_cast<std::int32_t>(q);
            ++q;
        }
        for (; q < q_end; ++q) {
            const std::uint32_t h = hash4(x.cur(q), x.hash_mask);
            x.chain[static_cast<std::uint32_t>(q) & x.win_mask] = x.head[h];
            x.head[h] = static_cast<std::int32_t>(q);
            if (h == nh) nc = static_cast<std::int32_t>(q);
        }
        ahead = {true, nh, nc};
    } else {
        for (std::int64_t q = from; q < q_end; ++q) x.insert(q);
    }
    return q_end;
}

void single_probe(MatchJob& job) noexcept {
    lz77_rebase(job, true);
    MatchCtx x(job);
    const std::uint32_t cap = job.pair_cap;
    const std::int64_t idx = x.index;
    const std::int64_t end = idx + job.remaining;
    std::int64_t p = idx;
    std::uint32_t h = 0;
    // The seed needs the call's first two bytes; with fewer than three bytes
    // no position is hashed at all.
    if (job.remaining >= 3) h = (static_cast<std::uint32_t>(job.src[0]) << 5) ^ job.src[1];
    const std::int64_t tail_end = end - 2;
    const std::int64_t stop = job.flush >= 2 ? tail_end : end - 260;
    while (p < stop && x.pairs < cap) {
        const std::uint32_t max_len =
            static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxMatch, tail_end - p));
        const std::uint8_t* pp = x.cur(p);
        h = ((h << 5) ^ pp[2]) & x.hash_mask;
        const std::int64_t c = x.head[h];
        x.head[h] = static_cast<std::int32_t>(p);
        std::uint32_t n = 0;
        if (max_len >= 3 && x.usable(p, c)) n = match_length(x.at(c), pp, max_len);
        if (n < 3) {
            x.literal(*pp);
            ++p;
            continue;
        }
        x.match(n, static_cast<std::uint32_t>(p - c));
        for (std::int64_t q = p + 1; q < p + n; ++q) {
            h = ((h << 5) ^ x.cur(q)[2]) & x.hash_mask;
            x.head[h] = static_cast<std::int32_t>(q);
        }
        p += n;
    }
    if (job.flush >= 2)
        while (p < end && x.pairs < cap) {
            x.literal(*x.cur(p));
            ++p;
        }
    const std::uint32_t consumed = static_cast<std::uint32_t>(p - idx);
    job.src += consumed;
    job.remaining -= consumed;
    job.index = static_cast<std::uint32_t>(job.index + consumed);
    job.pair_cap -= x.pairs;
}

}  // namespace

std::int64_t greedy_pass(MatchCtx& ctx, const GreedyConfig& cfg, std::int64_t p, std::int64_t end,
                         std::int64_t main_stop, std::uint32_t main_max, std::uint32_t cap, std::int32_t flush) noexcept {
    // Local copies: table stores cannot alias them, so they stay in registers.
    MatchCtx x = ctx;
    const GreedyConfig g = cfg;
    Ahead ahead;
    // The good-length cut can matter only when it leaves the walk going:
    // with good above 16 it never fires, and with good at or above the stop
    // length the candidate that fires it also ends the walk.
    const bool cut = g.good_length <= 16 && static_cast<std::uint32_t>(g.good_length) < std::min(g.nice_length, main_max);
    if (x.window != x.src)
        while (p < main_stop && x.pairs < cap) p = greedy_step<false, false>(x, g, p, end, main_max, ahead);
    else if (cut)
        while (p < main_stop && x.pairs < cap) p = greedy_step<false, true>(x, g, p, end, main_max, ahead);
    else
        while (p < main_stop && x.pairs < cap) p = greedy_step<false, true, false>(x, g, p, end, main_max, ahead);
    if (flush >= 2) {
        const std::int64_t tail_end = end - 3;
        while (p < tail_end && x.pairs < cap)
            p = greedy_step<true, false>(
                x, g, p, end, static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxMatch, tail_end - p)), ahead);
        p = final_literals(x, p, end, cap);
    }
    ctx = x;
    return p;
}

void lz77_greedy(MatchJob& job, const QelDeflateLZ77Params& params) noexcept {
    if (params.chainLength == 0) {
        single_probe(job);
        return;
    }
    lz77_rebase(job, false);
    MatchCtx x(job);
    const std::int64_t idx = x.index;
    const std::int64_t end = idx + job.remaining;
    GreedyConfig g{params.chainLength, params.goodLength, static_cast<std::uint32_t>(params.niceLength),
                   params.limit};
    std::int64_t main_stop = end - 261;
    if (job.flush < 2 && job.remaining == 261) {
        // Exactly one more position can be matched without a flush.
        main_stop = end - 260;
        g.insert_limit = std::min<std::int64_t>(g.insert_limit, 257);
    }
    const std::int64_t p = greedy_pass(x, g, idx, end, main_stop, kMaxMatch, job.pair_cap, job.flush);
    const std::uint32_t consumed = static_cast<std::uint32_t>(p - idx);
    job.src += consumed;
    job.remaining -= consumed;
    job.index = static_cast<std::uint32_t>(job.index + consumed);
    job.pair_cap -= x.pairs;
}

}  // namespace qel::deflate
