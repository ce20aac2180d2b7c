// The matchers: pairs that replay to the source with the counted statistics,
// stop points, the documented worked cases, argument checks, rebasing, the
// hash helpers and the dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "deflate/deflate_codes.h"
#include "lz77_harness.h"
#include "lz77_model.h"
#include "test_util.h"

using namespace qeltest;

namespace {

void expect_stats_match(const MatcherRun& r) {
    std::vector<std::uint32_t> lit(286), dist(30);
    for (const Pair& p : r.pairs) {
        if (p.dist == 0) {
            ++lit[p.lit];
        } else {
            ++lit[257 + qel::deflate::kLengthCode[p.lit]];
            ++dist[qel::deflate::dist_code(p.dist)];
        }
    }
    for (int i = 0; i < 286; ++i) ASSERT_EQ(r.lit_stat[i], lit[i] & 0xFFFF) << "literal/length symbol " << i;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(r.dist_stat[i], dist[i] & 0xFFFF) << "distance symbol " << i;
}

bool is_single_probe(int level) { return level % 10 == 0; }

}  // namespace

// Every level, on every kind of data, fed in pieces with flush 0 and ended
// with a flush: the pairs replay to the source, respect the window and the
// length range, and the statistics count exactly the pairs.
TEST(Lz77, PairsReplayToSourceAtEveryLevel) {
    auto sets = generated_set(70000, 3);
    for (auto& f : real_files(1u << 17)) sets.push_back(std::move(f));
    for (int level = 0; level < 30; ++level) {
        for (const auto& s : sets) {
            for (std::size_t step : {std::size_t{4099}, std::size_t{65536}}) {
                MatcherRun r;
                r.run_all(s.data, level, nullptr, step);
                ASSERT_EQ(r.consumed, s.data.size());
                bool ok;
                const auto back = replay(r.pairs, {}, ok);
                ASSERT_TRUE(ok) << s.name << " level " << level;
                ASSERT_TRUE(back == s.data) << s.name << " level " << level << " step " << step;
                const unsigned min_len = is_single_probe(level) ? 3 : 4;
                for (const Pair& p : r.pairs) {
                    if (p.dist) ASSERT_TRUE(p.lit + 3u >= min_len && p.dist < r.win_size) << s.name << " " << level;
                }
                expect_stats_match(r);
            }
        }
    }
}

// Small capacities end calls in the middle of the data (the lazy matcher's
// pending result must still be written); the stream stays exact.
TEST(Lz77, SmallPairCapacitiesStayExact) {
    const auto data = generate(Gen::text, 20000, 5);
    for (int level : {1, 4, 5, 6, 9, 10, 15, 29}) {
        for (std::uint32_t cap : {1u, 2u, 3u, 17u, 300u}) {
            MatcherRun r;
            r.run_all(data, level, nullptr, 5000, cap);
            bool ok;
            ASSERT_TRUE(replay(r.pairs, {}, ok) == data) << "level " << level << " cap " << cap;
            expect_stats_match(r);
        }
    }
}

// With capacity 1 the lazy matcher writes exactly one pair.
TEST(Lz77, LazyWithCapacityOneWritesOnePair) {
    const auto data = generate(Gen::text, 5000, 2);
    for (int level : {5, 6, 9, 29}) {
        MatcherRun r;
        r.call(data, data.size(), level, nullptr, 0, 1);
        EXPECT_EQ(r.pairs.size(), 1u) << level;
    }
}

// Without a flush up to 261 bytes stay for the next call (260 in the
// single-probe mode); exactly 261 processes one position; a flush consumes all.
TEST(Lz77, StopPointsOfShortSources) {
    const auto data = generate(Gen::text, 300, 9);
    for (int level : {0, 1, 4, 5, 9, 10, 19, 25}) {
        const std::size_t keep = is_single_probe(level) ? 260 : 261;
        for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{200}, std::size_t{260}, std::size_t{261},
                              std::size_t{262}, std::size_t{300}}) {
            std::vector<std::uint8_t> buf(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            MatcherRun r;
            r.call(buf, n, level, nullptr, 0);
            if (n <= 260) {
                EXPECT_EQ(r.consumed, 0u) << level << " n " << n;
                EXPECT_TRUE(r.pairs.empty());
            } else if (n == 261 && !is_single_probe(level)) {
                EXPECT_EQ(r.pairs.size(), 1u) << level;
            } else {
                EXPECT_FALSE(r.pairs.empty()) << level << " n " << n;
            }
            if (n > keep) EXPECT_LE(n - r.consumed, keep);
            MatcherRun f;
            f.call(buf, n, level, nullptr, 2);
            EXPECT_EQ(f.consumed, n) << level << " n " << n;
            bool ok;
            EXPECT_TRUE(replay(f.pairs, {}, ok) == buf);
        }
    }
}

// The one position of a call with 261 bytes left takes a match of 258
// from the history: the call reads nothing past its source (the buffer
// ends there, so a sanitizer run catches a stray read).
TEST(Lz77, LastPositionMatchOf258StaysInSource) {
    for (int level : {1, 4, 6, 9, 21}) {
        std::vector<std::uint8_t> buf(600 + 261, 'a');
        MatcherRun r;
        ASSERT_EQ(qelsDeflateUpdateHash_8u(buf.data(), 0, 600, r.head.data(), r.hash_size, r.chain.data(), r.win_size,
                                           1),
                  qelStatusOk);
        r.consumed = r.index = 600;
        r.call(buf, buf.size(), level, nullptr, 0);
        ASSERT_EQ(r.pairs.size(), 1u) << level;
        EXPECT_NE(r.pairs[0].dist, 0) << level;
        EXPECT_EQ(r.consumed, 600u + r.pairs[0].lit + 3u) << level;
    }
}

// One literal, then a run of 1000 equal bytes: matches of 258 at distance 1
// in every chained mode.
TEST(Lz77, LongRunGivesMaximalMatchesAtDistanceOne) {
    std::vector<std::uint8_t> data(1001, 'z');
    data[0] = 'a';
    for (int level = 1; level < 30; ++level) {
        if (is_single_probe(level)) continue;
        MatcherRun r;
        r.call(data, data.size(), level, nullptr, 2);
        ASSERT_GE(r.pairs.size(), 5u);
        EXPECT_EQ(r.pairs[0], (Pair{'a', 0})) << level;
        EXPECT_EQ(r.pairs[1].dist, 0) << level;  // the first 'z' has no predecessor
        for (int k = 2; k < 5; ++k) EXPECT_EQ(r.pairs[k], (Pair{255, 1})) << "level " << level << " pair " << k;
    }
}

// Lazy against greedy on repetitive text; the single-probe mode takes
// 3-byte matches that the 4-byte hash cannot find.
TEST(Lz77, ModesDiffer) {
    const auto text = generate(Gen::text, 20000, 4);
    MatcherRun g, l;
    g.call(text, text.size(), 4, nullptr, 2);
    l.call(text, text.size(), 5, nullptr, 2);
    EXPECT_NE(g.pairs, l.pairs);

    const std::string s = "abcXYZWabcQRSTUV";
    std::vector<std::uint8_t> buf(s.begin(), s.end());
    // 15 hash bits: the rolling hash then covers exactly three bytes.
    MatcherRun z(32768, 32768), one;
    z.call(buf, buf.size(), 0, nullptr, 2);
    one.call(buf, buf.size(), 1, nullptr, 2);
    EXPECT_NE(std::find(z.pairs.begin(), z.pairs.end(), Pair{0, 7}), z.pairs.end());
    for (const Pair& p : one.pairs) EXPECT_EQ(p.dist, 0);
}

// A candidate a whole window back is never used; one byte nearer is.
TEST(Lz77, WindowEdge) {
    const std::uint32_t ws = 256;
    for (std::uint32_t gap : {ws, ws - 1}) {
        auto buf = generate(Gen::random, gap, 77);
        const auto head = buf;
        buf.insert(buf.end(), head.begin(), head.begin() + 40);
        for (int kind : {-1, -2, 0}) {
            QelDeflateLZ77Params prm{8, 8, 258, 258};
            if (kind == 0) prm = {0, 0, 0, 0};
            MatcherRun r(ws, 65536);
            r.call(buf, buf.size(), kind == 0 ? -1 : kind, &prm, 2);
            const bool found =
                std::any_of(r.pairs.begin(), r.pairs.end(), [&](const Pair& p) { return p.dist == gap; });
            EXPECT_EQ(found, gap == ws - 1) << "gap " << gap << " kind " << kind;
            for (const Pair& p : r.pairs) EXPECT_LT(p.dist, ws);
        }
    }
}

// Pieces fed with flush 0 give the same greedy pairs as one call, as long
// as no call starts with exactly 261 bytes (that call processes one
// position with its own limits).
TEST(Lz77, GreedySplitsMatchOneCall) {
    auto data = generate(Gen::text, 60000, 8);
    const auto bin = generate(Gen::sparse, 30000, 8);
    data.insert(data.end(), bin.begin(), bin.end());
    for (int level : {1, 2, 3, 4, 11, 14, 24, 0, 10}) {
        MatcherRun one(32768, 32768);
        one.call(data, data.size(), level, nullptr, 2);
        for (std::size_t step : {std::size_t{1000}, std::size_t{4096}, std::size_t{33333}}) {
            MatcherRun split(32768, 32768);
            split.run_all(data, level, nullptr, step);
            EXPECT_EQ(split.pairs, one.pairs) << "level " << level << " step " << step;
            EXPECT_EQ(split.head, one.head);
            EXPECT_EQ(split.lit_stat, one.lit_stat);
        }
    }
}

TEST(Lz77, ArgumentChecks) {
    std::vector<std::uint8_t> buf(1000, 1);
    MatcherRun r;
    const auto head0 = r.head;
    EXPECT_EQ(r.call(buf, buf.size(), 30, nullptr, 2), qelStatusSizeError);
    QelDeflateLZ77Params bad{4, 3, 8, 8};
    EXPECT_EQ(r.call(buf, buf.size(), -1, &bad, 2), qelStatusBadArgument);
    QelDeflateLZ77Params slow0{0, 8, 8, 8};
    EXPECT_EQ(r.call(buf, buf.size(), -2, &slow0, 2), qelStatusBadArgument);
    QelDeflateLZ77Params neg{-1, 8, 8, 8};
    EXPECT_EQ(r.call(buf, buf.size(), -1, &neg, 2), qelStatusBadArgument);
    EXPECT_EQ(r.call(buf, buf.size(), -1, nullptr, 2), qelStatusNullPointer);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(r.head, head0);
    QelDeflateLZ77Params zero{0, 0, 0, 0};
    EXPECT_EQ(r.call(buf, buf.size(), -1, &zero, 2), qelStatusOk);
    EXPECT_EQ(r.consumed, buf.size());

    MatcherRun small(128, 1024);
    EXPECT_EQ(small.call(buf, buf.size(), 1, nullptr, 2), qelStatusSizeError);
    MatcherRun big(32768, 131072);
    EXPECT_EQ(big.call(buf, buf.size(), 1, nullptr, 2), qelStatusSizeError);

    // The level is checked before the pointers.
    std::uint32_t cap = 1, rem = 1, idx = 0;
    EXPECT_EQ(qelsDeflateLZ77_8u(nullptr, &rem, &idx, nullptr, 32768, nullptr, nullptr, 65536, nullptr, nullptr,
                                 nullptr, nullptr, &cap, 31, 0),
              qelStatusSizeError);
    EXPECT_EQ(qelsDeflateLZ77_8u(nullptr, &rem, &idx, nullptr, 32768, nullptr, nullptr, 65536, nullptr, nullptr,
                                 nullptr, nullptr, &cap, 1, 0),
              qelStatusNullPointer);
    const std::uint8_t* nsrc = nullptr;
    std::int32_t h[256], c[256];
    std::uint32_t ls[286], ds[30];
    std::uint8_t pl[4];
    std::uint16_t pd[4];
    EXPECT_EQ(qelsDeflateLZ77_8u(&nsrc, &rem, &idx, buf.data(), 256, h, c, 256, ls, ds, pl, pd, &cap, 1, 0),
              qelStatusNullPointer);
}

// Near 2^31 the index is rebased to the window size and every entry moves
// with it, clamped at -32768.
TEST(Lz77, RebaseNearTwoToThe31) {
    const std::uint32_t ws = 32768;
    for (bool single : {false, true}) {
        MatcherRun r(ws, 65536);
        const std::uint32_t index = 0x7FFF0000u;
        Rng rng(5);
        for (auto& e : r.head) e = static_cast<std::int32_t>(index - 1 - rng.below(100000));
        for (auto& e : r.chain) e = static_cast<std::int32_t>(index - 1 - rng.below(100000));
        r.head[0] = INT32_MIN;
        const auto head0 = r.head, chain0 = r.chain;
        r.index = index;
        std::vector<std::uint8_t> buf(40000, 7);
        r.call(buf, buf.size(), single ? 0 : 1, nullptr, 0, 0);  // no capacity: only the rebase
        EXPECT_EQ(r.index, ws);
        const std::int64_t delta = static_cast<std::int64_t>(ws) - index;
        auto moved = [&](std::int32_t e) {
            return static_cast<std::int32_t>(std::max<std::int64_t>(std::max<std::int64_t>(e, -32768) + delta, -32768));
        };
        for (std::size_t i = 0; i < r.head.size(); ++i) ASSERT_EQ(r.head[i], moved(head0[i]));
        for (std::size_t i = 0; i < r.chain.size(); ++i) ASSERT_EQ(r.chain[i], single ? chain0[i] : moved(chain0[i]));
    }
    // Far from 2^31 nothing moves.
    MatcherRun r;
    r.index = 100000;
    std::vector<std::uint8_t> buf(1000, 7);
    r.call(buf, buf.size(), 1, nullptr, 0, 0);
    EXPECT_EQ(r.index, 100000u);
}

TEST(Lz77, UpdateHashInsertsWhereAllHashBytesLie) {
    const auto bytes = generate(Gen::text, 100, 1);
    std::vector<std::int32_t> head(1024, -256), chain(256, -256);
    EXPECT_EQ(qelsDeflateUpdateHash_8u(bytes.data(), 1000, 3, head.data(), 1024, chain.data(), 256, 1), qelStatusOk);
    EXPECT_EQ(head, std::vector<std::int32_t>(1024, -256));
    ASSERT_EQ(qelsDeflateUpdateHash_8u(bytes.data(), 1000, 10, head.data(), 1024, chain.data(), 256, 1), qelStatusOk);
    // 7 positions; each head entry holds the last position with its hash.
    std::vector<std::int32_t> eh(1024, -256), ec(256, -256);
    for (std::uint32_t i = 0; i < 7; ++i) {
        const std::uint32_t h = qel::core::crc32c_step_portable(0, qel::core::load_le32(bytes.data() + i)) & 1023;
        ec[(1000 + i) & 255] = eh[h];
        eh[h] = static_cast<std::int32_t>(1000 + i);
    }
    EXPECT_EQ(head, eh);
    EXPECT_EQ(chain, ec);
    // Rolling mode: 8 positions into the head table only.
    std::vector<std::int32_t> rh(1024, -256), rc(256, -256);
    ASSERT_EQ(qelsDeflateUpdateHash_8u(bytes.data(), 0, 10, rh.data(), 1024, rc.data(), 256, 0), qelStatusOk);
    std::uint32_t hv = (bytes[0] << 5) ^ bytes[1];
    std::vector<std::int32_t> erh(1024, -256);
    for (int i = 0; i < 8; ++i) {
        hv = ((hv << 5) ^ bytes[i + 2]) & 1023;
        erh[hv] = i;
    }
    EXPECT_EQ(rh, erh);
    EXPECT_EQ(rc, std::vector<std::int32_t>(256, -256));
    EXPECT_EQ(qelsDeflateUpdateHash_8u(nullptr, 0, 10, rh.data(), 1024, rc.data(), 256, 0), qelStatusNullPointer);
    EXPECT_EQ(qelsDeflateUpdateHash_8u(bytes.data(), 0, 10, rh.data(), 128, rc.data(), 256, 0), qelStatusSizeError);
}

// The dictionary lands at the window start, positions up to n - 258 are
// indexed, and the matcher then finds matches reaching into it.
TEST(Lz77, DictionaryIsIndexedAndUsed) {
    const auto dict = generate(Gen::random, 40000, 12);
    const std::uint32_t ws = 32768;
    std::vector<std::uint8_t> window(ws + 5000);
    std::vector<std::int32_t> head(65536, -32768), chain(ws, -32768);
    ASSERT_EQ(qelsDeflateDictionarySet_8u(dict.data(), 40000, head.data(), 65536, chain.data(), window.data(), ws, 1),
              qelStatusOk);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + ws, dict.end() - ws));
    std::vector<std::int32_t> eh(65536, -32768), ec(ws, -32768);
    ASSERT_EQ(qelsDeflateUpdateHash_8u(window.data(), 0, ws - 254, eh.data(), 65536, ec.data(), ws, 1), qelStatusOk);
    EXPECT_EQ(head, eh);
    EXPECT_EQ(chain, ec);
    const std::int32_t maxpos = *std::max_element(head.begin(), head.end());
    EXPECT_EQ(maxpos, static_cast<std::int32_t>(ws - 258));

    // Source: a piece of the dictionary's middle.
    std::copy(dict.end() - 20000, dict.end() - 20000 + 3000, window.begin() + ws);
    MatcherRun r;
    r.head = head;
    r.chain = chain;
    r.index = ws;
    r.consumed = ws;
    std::vector<std::uint8_t> buf(window.begin(), window.begin() + ws + 3000);
    r.call(buf, buf.size(), 6, nullptr, 2);
    ASSERT_LE(r.pairs.size(), 20u);
    EXPECT_EQ(r.pairs[0].dist, 20000);
    bool ok;
    std::vector<std::uint8_t> hist(window.begin(), window.begin() + ws);
    EXPECT_TRUE(replay(r.pairs, hist, ok) == std::vector<std::uint8_t>(buf.begin() + ws, buf.end()));

    // Short dictionaries are ignored; bad sizes are rejected first.
    std::vector<std::uint8_t> w2(300, 0xEE);
    EXPECT_EQ(qelsDeflateDictionarySet_8u(dict.data(), 3, head.data(), 65536, chain.data(), w2.data(), 256, 1),
              qelStatusOk);
    EXPECT_EQ(w2[0], 0xEE);
    EXPECT_EQ(qelsDeflateDictionarySet_8u(dict.data(), 3, head.data(), 65536, chain.data(), w2.data(), 256, 0),
              qelStatusOk);
    EXPECT_EQ(w2[0], dict[0]);
    EXPECT_EQ(qelsDeflateDictionarySet_8u(dict.data(), 300, head.data(), 65536, chain.data(), w2.data(), 255, 1),
              qelStatusSizeError);
    EXPECT_EQ(qelsDeflateDictionarySet_8u(dict.data(), 300, head.data(), 65536, chain.data(), nullptr, 256, 1),
              qelStatusNullPointer);
}

// A flushing call leaves the chain entries of its last three positions
// either trusted (inside this call, before the position) or emptied.
TEST(Lz77, FinalLiteralsClearUntrustedChainEntries) {
    const auto data = generate(Gen::text, 5000, 6);
    MatcherRun r(256, 1024);
    for (auto& e : r.chain) e = 1 << 20;  // garbage from the future
    r.call(data, data.size(), 1, nullptr, 2);
    for (std::size_t p = data.size() - 3; p < data.size(); ++p) {
        const std::int32_t e = r.chain[p & 255];
        EXPECT_TRUE(e == -256 || (e >= 0 && e < static_cast<std::int32_t>(p))) << p << " " << e;
    }
}

// The library against a plain model of the rules: the same pairs, tables,
// statistics and in/out values after every call, at every level, for
// flush-0 pieces, small capacities and the final flush.
TEST(Lz77, AgreesWithPlainModel) {
    std::vector<NamedData> sets;
    for (Gen g : {Gen::text, Gen::runs, Gen::sparse, Gen::two_symbol, Gen::random})
        sets.push_back({gen_name(g), generate(g, 24000, 31)});
    sets.push_back({"file", real_files(20000).front().data});
    for (int level = 0; level < 30; ++level) {
        for (const auto& s : sets) {
            for (std::uint32_t cap : {1u << 20, 2u, 1u, 777u}) {
                for (std::uint32_t ws : {32768u, 1024u}) {
                    MatcherRun lib(ws, 4096), mod(ws, 4096);
                    const std::size_t step = 3001 + cap % 100;
                    std::size_t avail = 0;
                    for (int call = 0; lib.consumed < s.data.size(); ++call) {
                        const bool last = avail >= s.data.size();
                        avail = std::min(s.data.size(), avail + step);
                        const int flush = last ? 2 : 0;
                        lib.call(s.data, avail, level, nullptr, flush, cap);
                        model::model_call(mod, s.data, avail, level, flush, cap);
                        ASSERT_EQ(lib.consumed, mod.consumed) << s.name << " level " << level << " call " << call;
                        ASSERT_EQ(lib.index, mod.index);
                        ASSERT_EQ(lib.pairs.size(), mod.pairs.size());
                        if (call > 100000) FAIL() << "no progress";
                    }
                    ASSERT_TRUE(lib.pairs == mod.pairs) << s.name << " level " << level << " cap " << cap << " ws " << ws;
                    ASSERT_TRUE(lib.head == mod.head) << s.name << " level " << level;
                    ASSERT_TRUE(lib.chain == mod.chain) << s.name << " level " << level;
                    ASSERT_TRUE(lib.lit_stat == mod.lit_stat && lib.dist_stat == mod.dist_stat);
                }
            }
        }
    }
}

// Parameter sets no level has, against the model: long greedy chains that
// the good length cuts to a quarter part way (the walk then goes on), a
// greedy walk ending by length 16 or less, and lazy chains whose quarter
// limit is 1 or 0.
TEST(Lz77, CustomParametersAgreeWithModel) {
    struct Case {
        bool lazy;
        int v[4];
    };
    const Case cases[] = {
        {false, {48, 8, 258, 258}}, {false, {40, 12, 24, 6}}, {false, {4, 4, 5, 300}},
        {true, {64, 6, 200, 40}},   {true, {7, 4, 30, 9}},    {true, {3, 5, 258, 258}},
    };
    std::vector<NamedData> sets;
    for (Gen g : {Gen::text, Gen::runs, Gen::two_symbol})
        sets.push_back({gen_name(g), generate(g, 24000, 41)});
    for (const Case& c : cases) {
        const QelDeflateLZ77Params prm{c.v[0], c.v[1], c.v[2], c.v[3]};
        for (const auto& s : sets) {
            MatcherRun lib, mod;
            std::size_t avail = 0;
            while (lib.consumed < s.data.size()) {
                const bool last = avail >= s.data.size();
                avail = std::min(s.data.size(), avail + 5003);
                const int flush = last ? 2 : 0;
                ASSERT_EQ(lib.call(s.data, avail, c.lazy ? -2 : -1, &prm, flush), qelStatusOk);
                model::model_call_params(mod, s.data, avail, c.v, c.lazy, flush, 1u << 20);
                ASSERT_EQ(lib.consumed, mod.consumed) << s.name << " chain " << c.v[0];
            }
            ASSERT_TRUE(lib.pairs == mod.pairs) << s.name << " chain " << c.v[0] << " lazy " << c.lazy;
            ASSERT_TRUE(lib.head == mod.head && lib.chain == mod.chain) << s.name << " chain " << c.v[0];
            ASSERT_TRUE(lib.lit_stat == mod.lit_stat && lib.dist_stat == mod.dist_stat);
        }
    }
}
