// A small driver for the matchers: fresh tables, one stream buffer holding
// history and source, and helpers that replay pairs into bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qeldc.h"

namespace qeltest {

struct Pair {
    std::uint8_t lit;
    std::uint16_t dist;
    bool operator==(const Pair&) const = default;
};

struct MatcherRun {
    std::uint32_t win_size = 32768, hash_size = 65536;
    std::vector<std::int32_t> head, chain;
    std::vector<std::uint32_t> lit_stat = std::vector<std::uint32_t>(286), dist_stat = std::vector<std::uint32_t>(30);
    std::vector<Pair> pairs;
    std::uint32_t index = 0;  // position of the next unconsumed byte
    std::size_t consumed = 0; // bytes of the buffer consumed so far

    explicit MatcherRun(std::uint32_t ws = 32768, std::uint32_t hs = 65536)
        : win_size(ws), hash_size(hs), head(hs, -static_cast<std::int32_t>(ws)), chain(ws, -static_cast<std::int32_t>(ws)) {}

    // One matcher call over buf[consumed, avail) with the given capacity.
    // kind: 0..29 a level, -1 Fast with params, -2 Slow with params.
    QelStatus call(const std::vector<std::uint8_t>& buf, std::size_t avail, int kind, const QelDeflateLZ77Params* prm,
                   std::int32_t flush, std::uint32_t cap = 1u << 20) {
        const std::uint8_t* src = buf.data() + consumed;
        std::uint32_t rem = static_cast<std::uint32_t>(avail - consumed);
        // A call writes at most one pair per byte it consumes.
        const std::size_t room = std::min<std::size_t>(cap, rem) + 1;
        std::vector<std::uint8_t> lit(room);
        std::vector<std::uint16_t> dist(room);
        std::uint32_t c = cap;
        QelStatus st;
        if (kind >= 0)
            st = qelsDeflateLZ77_8u(&src, &rem, &index, src, win_size, head.data(), chain.data(), hash_size,
                                    lit_stat.data(), dist_stat.data(), lit.data(), dist.data(), &c,
                                    static_cast<std::uint32_t>(kind), flush);
        else if (kind == -1)
            st = qelsDeflateLZ77Fast_8u(&src, &rem, &index, src, win_size, head.data(), chain.data(), hash_size,
                                        lit_stat.data(), dist_stat.data(), lit.data(), dist.data(), &c, prm, flush);
        else
            st = qelsDeflateLZ77Slow_8u(&src, &rem, &index, src, win_size, head.data(), chain.data(), hash_size,
                                        lit_stat.data(), dist_stat.data(), lit.data(), dist.data(), &c, prm, flush);
        consumed = static_cast<std::size_t>(src - buf.data());
        for (std::uint32_t i = 0; i < cap - c; ++i) pairs.push_back({lit[i], dist[i]});
        return st;
    }

    // Whole buffer: flush-0 calls on growing prefixes (steps of `step`
    // bytes), then one flushing call.
    void run_all(const std::vector<std::uint8_t>& buf, int kind, const QelDeflateLZ77Params* prm, std::size_t step,
                 std::uint32_t cap = 1u << 20) {
        for (std::size_t avail = step; avail < buf.size(); avail += step) call(buf, avail, kind, prm, 0, cap);
        while (consumed < buf.size()) call(buf, buf.size(), kind, prm, 2, cap);
    }
};

// Replays pairs after `history` bytes; returns the produced bytes (history excluded)
// or an empty vector with ok = false when a pair reaches before the start.
inline std::vector<std::uint8_t> replay(const std::vector<Pair>& pairs, const std::vector<std::uint8_t>& history,
                                        bool& ok) {
    std::vector<std::uint8_t> out = history;
    ok = true;
    for (const Pair& p : pairs) {
        if (p.dist == 0) {
            out.push_back(p.lit);
            continue;
        }
        if (p.dist > out.size()) {
            ok = false;
            return {};
        }
        const std::size_t from = out.size() - p.dist;
        for (unsigned k = 0; k < p.lit + 3u; ++k) out.push_back(out[from + k]);
    }
    return std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(history.size()), out.end());
}

}  // namespace qeltest
