// A plain model of the matcher rules: byte-by-byte comparisons, no quick
// tests or early exits, positions in 64 bits. The library's matchers must
// agree with it pair for pair and entry for entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lz77_harness.h"

namespace qeltest::model {

// Replays one matcher call on a MatcherRun and leaves the run advanced by the bytes consumed.
// model_call turns a level into four parameters, and model_call_params picks single_call,
// greedy_call or lazy_call from them, the capacity and the bytes left. Tables, counts and pairs
// are references into the run, so a later call finds what earlier ones stored, while written
// starts at zero for each call. The order in which positions enter head and chain decides which
// matches are found later.
struct Model {
    const std::uint8_t* base;  // byte at position p is base[p] (history and source in one buffer)
    std::int64_t ws;
    std::uint32_t hmask;
    std::vector<std::int32_t>& head;
    std::vector<std::int32_t>& chain;
    std::vector<std::uint32_t>& lit_stat;
    std::vector<std::uint32_t>& dist_stat;
    std::vector<Pair>& out;
    std::uint32_t written = 0;

    // Only the low 16 bits count, and they wrap without a carry: 0x0001FFFF becomes 0x00010000.
    void count(std::vector<std::uint32_t>& t, unsigned s) {
        t[s] = (t[s] & 0xFFFF0000u) | ((t[s] + 1) & 0xFFFFu);
    }
    void lit(std::int64_t p) {
        out.push_back({base[p], 0});
        ++written;
        count(lit_stat, base[p]);
    }
    void match(unsigned len, unsigned d) {
        out.push_back({static_cast<std::uint8_t>(len - 3), static_cast<std::uint16_t>(d)});
        ++written;
        count(lit_stat, 257 + qel::deflate::kLengthCode[len - 3]);
        count(dist_stat, qel::deflate::dist_code(d));
    }
    // Puts p at the head of its hash's chain and returns the former head, the first candidate for
    // p. Four bytes are hashed, so p + 3 must lie inside the buffer.
    std::int32_t insert(std::int64_t p) {
        const std::uint32_t h = qel::core::crc32c_step_portable(0, qel::core::load_le32(base + p)) & hmask;
        const std::int32_t c = head[h];
        chain[p & (ws - 1)] = c;
        head[h] = static_cast<std::int32_t>(p);
        return c;
    }
    // Distances reach ws - 1 at most: at distance ws the candidate's chain slot is the one p
    // itself takes. The initial entry -ws fails for p = 0 and above.
    bool usable(std::int64_t p, std::int64_t c) const { return c > p - ws; }
    unsigned common(std::int64_t a, std::int64_t b, unsigned limit) const {
        unsigned n = 0;
        while (n < limit && base[a + n] == base[b + n]) ++n;
        return n;
    }

    // Greedy chained step. good_cut false in the flush tail and the lazy fallback.
    std::int64_t greedy(std::int64_t p, unsigned maxlen, int chain_len, int good, unsigned nice, std::int64_t ins,
                        bool good_cut) {
        std::int64_t c = insert(p);
        // Starting at 3 lets only matches of four bytes or more win, and the strict n > b keeps
        // the nearest of equal candidates.
        unsigned b = 3;
        std::int64_t best = -1;
        if (usable(p, c)) {
            int L = chain_len, examined = 0;
            bool cut = false;
            for (;;) {
                ++examined;
                const unsigned n = common(c, p, maxlen);
                if (n > b) {
                    // The budget is quartered once, at the first match that reaches good: chain
                    // 128 and good 8 leave 32 candidates in total. As n is capped at 16, a good of
                    // 32 never cuts.
                    if (good_cut && b <= 15 && static_cast<int>(std::min(n, 16u)) >= good && !cut) {
                        L >>= 2;
                        cut = true;
                    }
                    b = n;
                    best = c;
                }
                if (b >= nice || examined >= L) break;
                c = chain[c & (ws - 1)];
                if (!usable(p, c)) break;
            }
        }
        if (b < 4) {
            lit(p);
            return p + 1;
        }
        const std::int64_t d = p - best;
        match(b, static_cast<unsigned>(d));
        if (b <= d) {
            if (b <= ins)
                for (std::int64_t q = p + 1; q <= p + b - 1; ++q) insert(q);
        } else if (d <= ins) {
            // A match longer than its distance repeats itself, so only about its last d + 3
            // positions are inserted: length 20 at distance 1 inserts p + 16 to p + 19.
            for (std::int64_t q = p + std::max<std::int64_t>(b - d, 4) - 3; q <= p + b - 1; ++q) insert(q);
        }
        return p + b;
    }

    std::int64_t final_literals(std::int64_t p, std::int64_t end, std::int64_t idx, std::uint32_t cap) {
        for (; p < end && written < cap; ++p) {
            if (p < end - 3) {
                insert(p);
            } else {
                // The last three positions lack the four bytes to hash. An older entry in their
                // chain slot is kept only if it lies from idx up to p, and is otherwise reset to
                // the empty value -ws.
                std::int32_t& e = chain[p & (ws - 1)];
                if (e >= p || e < idx) e = static_cast<std::int32_t>(-ws);
            }
            lit(p);
        }
        return p;
    }

    std::int64_t greedy_call(std::int64_t idx, std::int64_t end, std::uint32_t cap, int flush, int chain_len,
                             int good, unsigned nice, std::int64_t ins, bool good_cut, unsigned main_max,
                             std::int64_t main_stop) {
        std::int64_t p = idx;
        while (p < main_stop && written < cap) p = greedy(p, main_max, chain_len, good, nice, ins, good_cut);
        if (flush >= 2) {
            // Clipping the length to end - 3 - p keeps the inserts inside a match from hashing
            // past end.
            while (p < end - 3 && written < cap)
                p = greedy(p, static_cast<unsigned>(std::min<std::int64_t>(258, end - 3 - p)), chain_len, good, nice,
                           ins, false);
            p = final_literals(p, end, idx, cap);
        }
        return p;
    }

    std::int64_t single_call(std::int64_t idx, std::int64_t end, std::uint32_t cap, int flush) {
        std::int64_t p = idx;
        // Two bytes seed the rolling hash; with fewer than three left the loop does not run, so
        // they are not read.
        std::uint32_t h = end - idx >= 3 ? (static_cast<std::uint32_t>(base[idx]) << 5) ^ base[idx + 1] : 0;
        const std::int64_t stop = flush >= 2 ? end - 2 : end - 260;
        while (p < stop && written < cap) {
            const unsigned maxlen = static_cast<unsigned>(std::min<std::int64_t>(258, end - 2 - p));
            h = ((h << 5) ^ base[p + 2]) & hmask;
            const std::int64_t c = head[h];
            head[h] = static_cast<std::int32_t>(p);
            const unsigned n = p - c >= ws ? 0 : common(c, p, maxlen);
            if (n < 3) {
                lit(p);
                ++p;
                continue;
            }
            match(n, static_cast<unsigned>(p - c));
            for (std::int64_t q = p + 1; q < p + n; ++q) {
                // Every covered byte must pass through h: with 65536 entries the lowest bit of the
                // byte before q still shows in bit 15.
                h = ((h << 5) ^ base[q + 2]) & hmask;
                head[h] = static_cast<std::int32_t>(q);
            }
            p += n;
        }
        if (flush >= 2)
            for (; p < end && written < cap; ++p) lit(p);
        return p;
    }

    std::int64_t lazy_call(std::int64_t idx, std::int64_t end, std::uint32_t cap, int flush, int chain_len, int good,
                           unsigned nice, unsigned lazy) {
        const std::int64_t stop = flush >= 2 ? end - 3 : end - 261;
        std::int64_t p = idx;
        // P, pd and pb describe position p - 1, whose pair is still undecided; P = 0 means nothing
        // is pending.
        unsigned P = 0, pd = 0;
        std::uint8_t pb = 0;
        // One slot of cap stays free for the pending pair, as each step writes at most one.
        while (p < stop && written + 1 < cap) {
            const unsigned maxlen = flush >= 2 ? static_cast<unsigned>(std::min<std::int64_t>(258, end - 3 - p)) : 258;
            std::int64_t c = insert(p);
            unsigned C, cd = 0;
            if (P >= lazy) {
                C = P;
            } else {
                const int L = P < static_cast<unsigned>(good) ? chain_len : (chain_len >> 2);
                unsigned b = std::max(P, 3u);
                if (usable(p, c)) {
                    int examined = 0;
                    for (;;) {
                        ++examined;
                        const unsigned n = common(c, p, maxlen);
                        if (n > b) {
                            b = n;
                            cd = static_cast<unsigned>(p - c);
                        }
                        if (b >= nice || examined >= L) break;
                        c = chain[c & (ws - 1)];
                        if (!usable(p, c)) break;
                    }
                }
                C = b;
            }
            if (P >= 2) {
                // The pending byte becomes a literal when p does better: P = 5 against C = 7
                // writes pb and defers the 7. On a tie of four or more the earlier match is
                // written.
                if (P < C || P < 4) {
                    out.push_back({pb, 0});
                    ++written;
                    count(lit_stat, pb);
                } else {
                    match(P, pd);
                    // The match began at p - 1 and p is already inserted, so the range ends at p +
                    // P - 2: P = 20 with pd = 1 inserts p + 16 to p + 18.
                    const std::int64_t from = P > pd ? p + std::max<std::int64_t>(P - pd, 4) - 3 : p + 1;
                    for (std::int64_t q = from; q <= p + P - 2; ++q) insert(q);
                    p = p - 1 + P;
                    P = 0;
                    continue;
                }
            }
            P = C;
            pd = cd;
            pb = base[p];
            ++p;
        }
        if (P != 0) {
            if (P < 4) {
                out.push_back({pb, 0});
                ++written;
                count(lit_stat, pb);
            } else {
                match(P, pd);
                const std::int64_t q = p - 1;
                // The loop has not inserted p = q + 1, and it stays out of the tables here; the
                // bytes after it go in whether or not the match overlaps.
                for (std::int64_t r = q + 2; r <= q + P - 1; ++r) insert(r);
                p = q + P;
            }
        }
        if (flush >= 2) p = final_literals(p, end, idx, cap);
        return p;
    }
};

// One call of the model on the MatcherRun's state, as MatcherRun::call does
// it for the library: kind is a level 0..29.
inline void model_call_params(MatcherRun& r, const std::vector<std::uint8_t>& buf, std::size_t avail, const int* v,
                              bool lazy, int flush, std::uint32_t cap);

inline void model_call(MatcherRun& r, const std::vector<std::uint8_t>& buf, std::size_t avail, int level, int flush,
                       std::uint32_t cap) {
    // The fourth column has two uses: for greedy levels it limits which matches get their inner
    // positions inserted, for lazy ones it is the pending length from which no better match is
    // sought.
    static constexpr int kLv[30][4] = {
        {0, 0, 0, 0},     {4, 8, 8, 8},     {4, 16, 16, 9},   {4, 16, 16, 12},    {48, 32, 32, 16},
        {32, 8, 32, 16},  {128, 8, 256, 16}, {144, 8, 256, 16}, {192, 32, 258, 128}, {256, 32, 258, 258},
        {0, 0, 0, 0},     {3, 7, 8, 258},   {3, 8, 16, 258},  {5, 8, 16, 258},    {16, 32, 32, 258},
        {24, 6, 32, 16},  {120, 7, 256, 16}, {140, 7, 256, 16}, {192, 32, 258, 128}, {512, 32, 258, 258},
        {0, 0, 0, 0},     {4, 8, 8, 258},   {4, 16, 16, 258}, {4, 16, 16, 258},   {16, 32, 32, 258},
        {32, 8, 32, 16},  {128, 8, 256, 16}, {144, 8, 256, 16}, {192, 32, 258, 128}, {512, 32, 258, 258}};
    model_call_params(r, buf, avail, kLv[level], level % 10 >= 5, flush, cap);
}

// The same with a parameter set (chain, good, nice, limit) as the Fast
// (lazy false) or Slow (lazy true) entry points take it.
inline void model_call_params(MatcherRun& r, const std::vector<std::uint8_t>& buf, std::size_t avail, const int* v,
                              bool lazy, int flush, std::uint32_t cap) {
    // The buffer starts at position index - consumed (no rebasing in these runs).
    const std::int64_t shift = static_cast<std::int64_t>(r.index) - static_cast<std::int64_t>(r.consumed);
    // The shifted pointer makes base[index] the byte at buf[consumed]. The mask needs a hash_size
    // that is a power of two.
    Model m{buf.data() - shift, r.win_size, r.hash_size - 1, r.head, r.chain, r.lit_stat, r.dist_stat, r.pairs};
    const std::int64_t idx = r.index;
    const std::int64_t rem = static_cast<std::int64_t>(avail - r.consumed);
    const std::int64_t end = idx + rem;
    std::int64_t p;
    if (v[0] == 0) {
        p = m.single_call(idx, end, cap, flush);
    } else if (!lazy) {
        std::int64_t stop = end - 261, ins = v[3];
        // With exactly 261 bytes and no flush the usual stop equals idx and nothing would be
        // consumed, so one position is let through.
        if (flush < 2 && rem == 261) stop = end - 260, ins = std::min<std::int64_t>(ins, 257);
        p = m.greedy_call(idx, end, cap, flush, v[0], v[1], static_cast<unsigned>(v[2]), ins, true, 258, stop);
    } else if (cap < 2 || rem <= 261) {
        std::int64_t stop = end - 261;
        unsigned mx = 258;
        if (flush < 2 && rem == 261) stop = end - 260, mx = 257;
        p = m.greedy_call(idx, end, cap, flush, v[0], 1 << 30, 1u << 30, INT64_MAX, false, mx, stop);
    } else {
        p = m.lazy_call(idx, end, cap, flush, v[0], v[1], static_cast<unsigned>(v[2]), static_cast<unsigned>(v[3]));
    }
    r.consumed += static_cast<std::size_t>(p - idx);
    r.index = static_cast<std::uint32_t>(p);
}

}  // namespace qeltest::model
