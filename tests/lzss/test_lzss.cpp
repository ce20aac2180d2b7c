#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lzss/lzss_internal.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// Caller-side states, allocated the way a user would.
struct Enc {
    std::unique_ptr<std::uint64_t[]> mem{new std::uint64_t[qel::lzss::kStateSize / 8]};
    QelLzssEncodeState* s = reinterpret_cast<QelLzssEncodeState*>(mem.get());
    Enc() { EXPECT_EQ(qelsEncodeLZSSInit_8u(s), qelStatusOk); }
    qel::lzss::EncodeState& raw() { return *reinterpret_cast<qel::lzss::EncodeState*>(mem.get()); }
};
struct Dec {
    std::unique_ptr<std::uint64_t[]> mem{new std::uint64_t[qel::lzss::kStateSize / 8]};
    QelLzssDecodeState* s = reinterpret_cast<QelLzssDecodeState*>(mem.get());
    Dec() { EXPECT_EQ(qelsDecodeLZSSInit_8u(s), qelStatusOk); }
};

// Encodes `data` fed in source pieces of src_piece bytes, with destinations
// of dst_piece bytes, then flushes (also in dst_piece pieces).
Bytes encode(Enc& e, const Bytes& data, std::size_t src_piece, std::size_t dst_piece) {
    Bytes out;
    std::vector<std::uint8_t> room(dst_piece);
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t* sp = data.data() + pos;
        std::uint32_t sl = static_cast<std::uint32_t>(std::min(src_piece, data.size() - pos));
        const std::uint32_t given = sl;
        for (;;) {
            std::uint8_t* dp = room.data();
            std::uint32_t dl = static_cast<std::uint32_t>(dst_piece);
            const QelStatus st = qelsEncodeLZSS_8u(&sp, &sl, &dp, &dl, e.s);
            EXPECT_EQ(dp - room.data(), static_cast<std::ptrdiff_t>(dst_piece - dl));
            out.insert(out.end(), room.data(), dp);
            if (st == qelStatusOk) {
                EXPECT_EQ(sl, 0u);
                break;
            }
            EXPECT_EQ(st, qelStatusDstSizeShort);
            if (st != qelStatusDstSizeShort) return out;
            if (sl == 0) break;  // whole bytes still pending: the flush writes them
        }
        pos += given;
    }
    for (;;) {
        std::uint8_t* dp = room.data();
        std::int32_t dl = static_cast<std::int32_t>(dst_piece);
        const QelStatus st = qelsEncodeLZSSFlush_8u(&dp, &dl, e.s);
        out.insert(out.end(), room.data(), dp);
        if (st == qelStatusOk) break;
        EXPECT_EQ(st, qelStatusDstSizeShort);
        if (dp == room.data()) break;
    }
    return out;
}

Bytes encode(const Bytes& data, std::size_t src_piece, std::size_t dst_piece) {
    Enc e;
    return encode(e, data, src_piece, dst_piece);
}

// Decodes the whole stream fed in source and destination pieces.
Bytes decode(const Bytes& stream, std::size_t src_piece, std::size_t dst_piece, std::size_t expect_size) {
    Dec d;
    Bytes out;
    std::vector<std::uint8_t> room(dst_piece);
    std::size_t pos = 0;
    bool more = true;
    while (more) {
        const std::uint8_t* sp = stream.data() + pos;
        std::int32_t sl = static_cast<std::int32_t>(std::min(src_piece, stream.size() - pos));
        const std::int32_t given = sl;
        std::uint8_t* dp = room.data();
        std::int32_t dl = static_cast<std::int32_t>(dst_piece);
        const QelStatus st = qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, d.s);
        EXPECT_EQ(sp - stream.data(), static_cast<std::ptrdiff_t>(pos + given - sl));
        pos += given - sl;
        out.insert(out.end(), room.data(), dp);
        if (st == qelStatusOk) {
            EXPECT_EQ(sl, 0);
            more = pos < stream.size();
        } else {
            EXPECT_EQ(st, qelStatusDstSizeShort);
            if (st != qelStatusDstSizeShort || out.size() > expect_size + 300) break;
        }
    }
    return out;
}

// Straight model of the parse over the whole stream, one call per piece, to
// check the encoder's buffer management and tables byte for byte.
Bytes model_encode(const Bytes& data, std::size_t src_piece) {
    std::vector<std::int32_t> head(32768, -32768), chain(32768, -32768);
    std::uint64_t acc = 0;
    int nacc = 0;
    Bytes out;
    auto put = [&](std::uint32_t v, int w) {
        for (int i = w - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++nacc == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                nacc = 0;
                acc = 0;
            }
        }
    };
    auto h3 = [&](std::int64_t q) {
        return qel::lzss::kHashRows[data[q]] ^ qel::lzss::kHashRows[256 + data[q + 1]] ^
               qel::lzss::kHashRows[512 + data[q + 2]];
    };
    for (std::size_t base = 0; base < data.size(); base += src_piece) {
        const std::int64_t end = static_cast<std::int64_t>(std::min(data.size(), base + src_piece));
        std::int64_t p = static_cast<std::int64_t>(base);
        while (p < end - 2) {
            int h = h3(p);
            std::int64_t c = head[h];
            chain[p % 32768] = static_cast<std::int32_t>(c);
            head[h] = static_cast<std::int32_t>(p);
            const std::int64_t max_len = std::min<std::int64_t>(258, end - 2 - p);
            std::int64_t best = 2, best_pos = c;
            for (int k = 0; k < 16 && p - c < 32768 && best < max_len; ++k) {
                if (data[p + best - 1] == data[c + best - 1] && data[p + best] == data[c + best]) {
                    std::int64_t len = 0;
                    while (len < max_len && data[p + len] == data[c + len]) ++len;
                    if (len > best) best = len, best_pos = c;
                }
                c = chain[c % 32768];
            }
            if (best >= 3) {
                put(static_cast<std::uint32_t>(((p - best_pos) << 8) | (best - 3)), 24);
                for (std::int64_t q = p + 1; q < p + best; ++q) {
                    int hq = h3(q);
                    chain[q % 32768] = head[hq];
                    head[hq] = static_cast<std::int32_t>(q);
                }
                p += best;
            } else {
                put(0x100u | data[p], 9);
                ++p;
            }
        }
        for (; p < end; ++p) put(0x100u | data[p], 9);
    }
    if (nacc) out.push_back(static_cast<std::uint8_t>(acc << (8 - nacc)));
    return out;
}

Bytes bytes_of(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(LzssApi, SizeAndChecks) {
    std::int32_t size = 0;
    EXPECT_EQ(qelsLZSSGetSize_8u(nullptr), qelStatusNullPointer);
    ASSERT_EQ(qelsLZSSGetSize_8u(&size), qelStatusOk);
    EXPECT_EQ(size, 327744);
    EXPECT_EQ(qelsEncodeLZSSInit_8u(nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSSInit_8u(nullptr), qelStatusNullPointer);

    Enc e;
    Dec d;
    std::uint8_t buf[16] = {1, 2, 3};
    const std::uint8_t* sp = buf;
    std::uint8_t* dp = buf + 8;
    std::uint32_t sl = 3, dl = 8;
    EXPECT_EQ(qelsEncodeLZSS_8u(nullptr, &sl, &dp, &dl, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, nullptr, &dp, &dl, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &sl, nullptr, &dl, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &sl, &dp, nullptr, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &sl, &dp, &dl, nullptr), qelStatusNullPointer);
    std::uint32_t zero = 0;
    // Destination length 0 wins over source length 0; neither moves anything.
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &zero, &dp, &zero, e.s), qelStatusDstSizeShort);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &sl, &dp, &zero, e.s), qelStatusDstSizeShort);
    EXPECT_EQ(qelsEncodeLZSS_8u(&sp, &zero, &dp, &dl, e.s), qelStatusOk);
    EXPECT_EQ(sp, buf);
    EXPECT_EQ(dp, buf + 8);
    EXPECT_EQ(sl, 3u);
    EXPECT_EQ(dl, 8u);

    std::int32_t fl = 0, fneg = -1, f8 = 8;
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(nullptr, &f8, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&dp, nullptr, e.s), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&dp, &f8, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&dp, &fl, e.s), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&dp, &fneg, e.s), qelStatusSizeError);

    std::int32_t dsl = 3, ddl = 8, dzero = 0, dneg = -5;
    EXPECT_EQ(qelsDecodeLZSS_8u(nullptr, &dsl, &dp, &ddl, d.s), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, nullptr, &dp, &ddl, d.s), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dsl, nullptr, &ddl, d.s), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dsl, &dp, nullptr, d.s), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dsl, &dp, &ddl, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dsl, &dp, &dzero, d.s), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dsl, &dp, &dneg, d.s), qelStatusSizeError);
    // A negative source length reads nothing.
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &dneg, &dp, &ddl, d.s), qelStatusOk);
    EXPECT_EQ(dp, buf + 8);
    EXPECT_EQ(ddl, 8);
}

TEST(LzssEncode, WorkedExamplesAreExact) {
    // abcabcabc: literals a b c, match (3, 4), literals b c (the last two
    // bytes of a call are never covered by a match).
    // 1 a | 1 b | 1 c | 0 000000000000011 00000001 | 1 b | 1 c | pad
    const Bytes abc = {0xB0, 0xD8, 0xAC, 0x60, 0x00, 0x60, 0x36, 0x2B, 0x18};
    EXPECT_EQ(encode(bytes_of("abcabcabc"), 9, 64), abc);
    EXPECT_EQ(encode(bytes_of("abcabcabc"), 9, 1), abc);
    EXPECT_EQ(model_encode(bytes_of("abcabcabc"), 9), abc);
    // Two bytes: 18 bits of literals, three bytes after the flush.
    EXPECT_EQ(encode(bytes_of("hi"), 2, 64), (Bytes{0xB4, 0x5A, 0x40}));
    // Split into two calls: a different stream for the same data.
    const Bytes split = encode(bytes_of("abcabcabc"), 5, 64);
    EXPECT_NE(split, abc);
    EXPECT_EQ(decode(split, 64, 64, 9), bytes_of("abcabcabc"));
}

TEST(LzssEncode, MatchesTheModelOverLongInputs) {
    // Long inputs slide the window buffer many times; the source piece sizes
    // put call ends everywhere relative to the slides.
    auto inputs = qeltest::generated_set(150000);
    for (auto& f : qeltest::real_files(300000)) inputs.push_back(std::move(f));
    for (const auto& in : inputs) {
        for (std::size_t piece : {std::size_t{1000}, std::size_t{40000}, in.data.size()}) {
            if (piece == 0) continue;
            SCOPED_TRACE(in.name + " piece " + std::to_string(piece));
            EXPECT_EQ(encode(in.data, piece, 1 << 20), model_encode(in.data, piece));
        }
    }
}

TEST(LzssEncode, TinyDestinationsGiveTheSameStream) {
    // Stopping on a full destination and resuming with the rest of the source
    // continues the same parse.
    for (const auto& in : qeltest::generated_set(40000, 3)) {
        SCOPED_TRACE(in.name);
        const Bytes whole = encode(in.data, in.data.size(), 1 << 20);
        for (std::size_t dst : {1, 2, 3, 5, 64})
            EXPECT_EQ(encode(in.data, in.data.size(), dst), whole) << "dst " << dst;
        EXPECT_EQ(encode(in.data, 4096, 1), encode(in.data, 4096, 1 << 20));
    }
}

TEST(LzssEncode, PendingBitsStayBoundedOnOneByteDestinations) {
    // Only whole bytes are ever pending beyond one unfinished byte plus one
    // token: 24 + 7 bits at most.
    const Bytes data = qeltest::generate(qeltest::Gen::text, 20000, 5);
    Enc e;
    const std::uint8_t* sp = data.data();
    std::uint32_t sl = static_cast<std::uint32_t>(data.size());
    while (sl > 0) {
        std::uint8_t one;
        std::uint8_t* dp = &one;
        std::uint32_t dl = 1;
        const QelStatus st = qelsEncodeLZSS_8u(&sp, &sl, &dp, &dl, e.s);
        ASSERT_TRUE(st == qelStatusOk || st == qelStatusDstSizeShort);
        ASSERT_LE(e.raw().bit_count, 31);
    }
}

TEST(LzssEncode, FlushWritesPendingBitsOnce) {
    Enc e;
    const Bytes data = bytes_of("xyzzy, plugh and more text");
    const std::uint8_t* sp = data.data();
    std::uint32_t sl = static_cast<std::uint32_t>(data.size());
    std::uint8_t buf[64];
    std::uint8_t* dp = buf;
    std::uint32_t dl = sizeof buf;
    ASSERT_EQ(qelsEncodeLZSS_8u(&sp, &sl, &dp, &dl, e.s), qelStatusOk);
    // 26 literals: 234 bits, 29 whole bytes written, 2 bits pending.
    EXPECT_EQ(dp - buf, 29);
    std::uint8_t* fp = dp;
    std::int32_t fl = 1;
    // The last byte exactly filling the destination still reports a short
    // destination; the next flush has nothing left.
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&fp, &fl, e.s), qelStatusDstSizeShort);
    EXPECT_EQ(fp - dp, 1);
    EXPECT_EQ(fl, 0);
    fl = 8;
    std::uint8_t* before = fp;
    EXPECT_EQ(qelsEncodeLZSSFlush_8u(&fp, &fl, e.s), qelStatusOk);
    EXPECT_EQ(fp, before);
    EXPECT_EQ(fl, 8);
    EXPECT_EQ(decode(Bytes(buf, fp), 100, 100, data.size()), data);
}

TEST(LzssEncode, FlushResumesOnTinyDestinations) {
    // A call stopped on a full destination can leave four bytes pending;
    // the flush hands them out one at a time.
    const Bytes data = qeltest::generate(qeltest::Gen::random, 1000, 9);
    const Bytes ref = encode(data, data.size(), 1 << 16);
    EXPECT_EQ(encode(data, data.size(), 1), ref);
    EXPECT_EQ(encode(data, 7, 1), encode(data, 7, 1 << 16));
}

TEST(LzssEncode, LongStreamsRebasePositionsWithoutChange) {
    // Start the internal position just below the point where the tables are
    // moved back; the stream must not change.
    const Bytes data = qeltest::generate(qeltest::Gen::text, 200000, 11);
    const Bytes ref = encode(data, 30000, 1 << 20);
    Enc e;
    const std::int32_t start = (1 << 30) - 50000;
    e.raw().pos_base = -start;
    e.raw().buf_base = start;
    EXPECT_EQ(encode(e, data, 30000, 1 << 20), ref);
}

TEST(LzssRoundTrip, PiecesOfEverySize) {
    auto inputs = qeltest::generated_set(30000, 7);
    for (auto& f : qeltest::real_files(120000)) inputs.push_back(std::move(f));
    struct Split {
        std::size_t enc_src, enc_dst, dec_src, dec_dst;
    };
    const Split splits[] = {{1, 1, 1, 1},          {1, 7, 3, 258},        {3, 1, 1000, 1},
                            {258, 64, 7, 13},      {4096, 1, 64, 4096},   {32767, 1 << 20, 1 << 20, 32769},
                            {1 << 20, 3, 1 << 20, 1 << 20}};
    for (const auto& in : inputs) {
        for (const auto& sp : splits) {
            // One-byte pieces on the large files would only repeat the small ones.
            if (in.data.size() > 40000 && (sp.enc_src < 8 || sp.dec_dst < 8)) continue;
            SCOPED_TRACE(in.name + " " + std::to_string(sp.enc_src) + "/" + std::to_string(sp.enc_dst) + "/" +
                         std::to_string(sp.dec_src) + "/" + std::to_string(sp.dec_dst));
            const Bytes stream = encode(in.data, sp.enc_src, sp.enc_dst);
            ASSERT_EQ(decode(stream, sp.dec_src, sp.dec_dst, in.data.size()), in.data);
        }
    }
}

// Small hand-made streams for the decoder.
Bytes pack(const std::vector<std::pair<std::uint32_t, int>>& tokens) {
    Bytes out;
    std::uint64_t acc = 0;
    int n = 0;
    for (auto [v, w] : tokens)
        for (int i = w - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++n == 8) out.push_back(static_cast<std::uint8_t>(acc)), n = 0, acc = 0;
        }
    if (n) out.push_back(static_cast<std::uint8_t>(acc << (8 - n)));
    return out;
}
std::pair<std::uint32_t, int> lit(std::uint8_t b) { return {0x100u | b, 9}; }
std::pair<std::uint32_t, int> match(std::uint32_t dist, std::uint32_t len) { return {(dist << 8) | (len - 3), 24}; }

TEST(LzssDecode, LongMatchOverOneByteDestinations) {
    const Bytes stream = pack({lit('x'), match(1, 258), lit('y')});
    Dec d;
    const std::uint8_t* sp = stream.data();
    std::int32_t sl = static_cast<std::int32_t>(stream.size());
    Bytes out;
    for (int call = 0; call < 259; ++call) {
        std::uint8_t b = 0;
        std::uint8_t* dp = &b;
        std::int32_t dl = 1;
        ASSERT_EQ(qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, d.s), qelStatusDstSizeShort) << call;
        ASSERT_EQ(dl, 0);
        out.push_back(b);
    }
    std::uint8_t rest[4];
    std::uint8_t* dp = rest;
    std::int32_t dl = 4;
    EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, d.s), qelStatusOk);
    EXPECT_EQ(dp - rest, 1);
    EXPECT_EQ(rest[0], 'y');
    EXPECT_EQ(sl, 0);
    Bytes want(1, 'x');
    want.insert(want.end(), 258, 'x');
    EXPECT_EQ(out, want);
}

TEST(LzssDecode, EdgeTokens) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes want;
    };
    const Case cases[] = {
        // Before any output the window reads as zeros.
        {"match before start", pack({match(100, 5), lit('a')}), Bytes{0, 0, 0, 0, 0, 'a'}},
        // A zero distance copies each byte onto itself: the destination keeps
        // what it held (0xEE here).
        {"zero distance", pack({lit('q'), match(0, 4)}), Bytes{'q', 0xEE, 0xEE, 0xEE, 0xEE}},
        {"overlap", pack({lit('a'), lit('b'), match(2, 7)}), bytes_of("ababababa")},
        // Padding bits never form a token; a half token is kept for later.
        {"trailing half token", Bytes{0xB0, 0x80}, Bytes{'a'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dec d;
        Bytes out(64, 0xEE);
        const std::uint8_t* sp = c.stream.data();
        std::int32_t sl = static_cast<std::int32_t>(c.stream.size());
        std::uint8_t* dp = out.data();
        std::int32_t dl = 64;
        EXPECT_EQ(qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, d.s), qelStatusOk);
        EXPECT_EQ(sl, 0);
        EXPECT_EQ(Bytes(out.data(), dp), c.want);
    }
}

TEST(LzssDecode, MatchesReachIntoEarlierCalls) {
    // A match at the far end of the window, 32767 back, across many calls.
    Bytes data = qeltest::generate(qeltest::Gen::random, 32767, 13);
    std::vector<std::pair<std::uint32_t, int>> tokens;
    for (auto b : data) tokens.push_back(lit(b));
    tokens.push_back(match(32767, 258));
    tokens.push_back(match(32767, 100));
    const Bytes stream = pack(tokens);
    Bytes want = data;
    for (int i = 0; i < 358; ++i) want.push_back(want[want.size() - 32767]);
    for (std::size_t dst : {std::size_t{1000}, std::size_t{32767}, std::size_t{1} << 20})
        EXPECT_EQ(decode(stream, 777, dst, want.size()), want) << dst;
}

}  // namespace
