// The lazy matcher: a match found at one position stays pending while the
// next position is searched, and is dropped for a literal when that next
// position finds something longer.
#include <algorithm>
#include <climits>

#include "deflate_internal.h"

namespace qel::deflate {

namespace {

inline void insert_range(MatchCtx& x, std::int64_t from, std::int64_t to) noexcept {
    x.insert_run(from, to);
}

// The lazy loop proper (capacity of at least 2, more than 261 bytes).
std::int64_t lazy_pass(MatchCtx& ctx, const QelDeflateLZ77Params& params, std::int64_t p, std::int64_t end,
                       std::uint32_t cap, std::int32_t flush) noexcept {
    // A local copy: table stores cannot alias it, so it stays in registers.
    MatchCtx x = ctx;
    const std::int32_t chain_length = params.chainLength;
    const std::uint32_t good = static_cast<std::uint32_t>(params.goodLength);
    const std::uint32_t nice = static_cast<std::uint32_t>(params.niceLength);
    const std::uint32_t lazy = static_cast<std::uint32_t>(params.limit);
    const bool flushing = flush >= 2;
    const bool one_base = x.window == x.src;
    const std::int64_t stop = flushing ? end - 3 : end - 261;

    std::uint32_t pend_len = 0;  // 0: nothing pending; 3: a pending literal
    std::uint32_t pend_dist = 0;
    std::uint8_t pend_byte = 0;
    bool ahead_valid = false;
    std::uint32_t ahead_h = 0;
    std::int32_t ahead_c = 0;
    while (p < stop && x.pairs < cap - 1) {
        const std::uint32_t max_len =
            flushing ? static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxMatch, end - 3 - p)) : kMaxMatch;
        const std::uint8_t* pp = x.cur(p);
        // The next position's head entry is loaded before this position's
        // stores, when its hash bytes lie in the source; it is used when the
        // loop goes on at p + 1.
        const std::uint32_t h = ahead_valid ? ahead_h : hash4(pp, x.hash_mask);
        const std::int64_t c = ahead_valid ? ahead_c : x.head[h];
        const bool can_ahead = p + 4 < end;
        const std::uint32_t next_h = can_ahead ? hash4(pp + 1, x.hash_mask) : 0;
        std::int32_t next_c = x.head[next_h];
        x.chain[static_cast<std::uint32_t>(p) & x.win_mask] = static_cast<std::int32_t>(c);
        x.head[h] = static_cast<std::int32_t>(p);
        if (next_h == h) next_c = static_cast<std::int32_t>(p);
        ahead_valid = false;
        std::uint32_t cur_len;
        std::uint32_t cur_dist = 0;
        if (pend_len >= lazy) {
            cur_len = pend_len;
        } else {
            const std::int32_t limit = pend_len < good ? chain_length : (chain_length >> 2);
            std::uint32_t best_len = std::max(pend_len, 3u);
            if (best_len < max_len && x.usable(p, c)) {
                const std::uint32_t stop_len = std::min(nice, max_len);
                const ChainBest r = one_base
                                        ? walk_chain<true, false>(x, p, c, pp, best_len, max_len, stop_len, limit, 0)
                                        : walk_chain<false, false>(x, p, c, pp, best_len, max_len, stop_len, limit, 0);
                if (r.len > best_len) {
                    best_len = r.len;
                    cur_dist = static_cast<std::uint32_t>(p - r.cand);
                }
            }
            cur_len = best_len;
        }
        if (pend_len != 0) {
            if (pend_len < cur_len || pend_len < 4) {
                x.literal(pend_byte);
            } else {
                x.match(pend_len, pend_dist);
                const std::int64_t from =
                    pend_len > pend_dist ? p + std::max<std::int64_t>(pend_len - pend_dist, 4) - 3 : p + 1;
                insert_range(x, from, p + pend_len - 1);
                p = p - 1 + pend_len;
                pend_len = 0;
                continue;
            }
        }
        pend_len = cur_len;
        pend_dist = cur_dist;
        pend_byte = *pp;
        ++p;
        ahead_valid = can_ahead;
        ahead_h = next_h;
        ahead_c = next_c;
    }
    // The pending result never outlives the call.
    if (pend_len != 0) {
        if (pend_len < 4) {
            x.literal(pend_byte);
        } else {
            x.match(pend_len, pend_dist);
            const std::int64_t start = p - 1;
            insert_range(x, start + 2, start + pend_len);
            p = start + pend_len;
        }
    }
    if (flushing) p = final_literals(x, p, end, cap);
    ctx = x;
    return p;
}

}  // namespace

void lz77_lazy(MatchJob& job, const QelDeflateLZ77Params& params) noexcept {
    lz77_rebase(job, false);
    MatchCtx x(job);
    const std::uint32_t cap = job.pair_cap;
    const std::int64_t idx = x.index;
    const std::int64_t end = idx + job.remaining;
    std::int64_t p = idx;

    if (cap < 2 || job.remaining <= 261) {
        // No room to keep a result pending, or too little source for the
        // lazy loop: a plain greedy pass limited only by the chain length.
        const GreedyConfig g{params.chainLength, INT_MAX, UINT_MAX, INT64_MAX};
        std::int64_t main_stop = end - 261;
        std::uint32_t main_max = kMaxMatch;
        if (job.flush < 2 && job.remaining == 261) {
            main_stop = end - 260;
            main_max = 257;
        }
        p = greedy_pass(x, g, p, end, main_stop, main_max, cap, job.flush);
    } else {
        p = lazy_pass(x, params, p, end, cap, job.flush);
    }
    const std::uint32_t consumed = static_cast<std::uint32_t>(p - idx);
    job.src += consumed;
    job.remaining -= consumed;
    job.index = static_cast<std::uint32_t>(job.index + consumed);
    job.pair_cap -= x.pairs;
}

}  // namespace qel::deflate
