// LZO1X encoder and decoders: argument checks, exact streams, the decoder's
// state machine, malformed input, the container, and room at the edges.
#include <algorithm>
#include <initializer_list>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lzo/lzo_emit.h"
#include "lzo/lzo_internal.h"
#include "lzo_reference.h"
#include "lzo_test_util.h"

namespace {

using namespace lzotest;
using qeltest::Gen;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}
Bytes str(const char* s) { return Bytes(s, s + std::strlen(s)); }
const Bytes kEnd = {0x11, 0x00, 0x00};

const DecodeFn kDecoders[] = {qelsDecodeLZOSafe_8u, qelsDecodeLZO_8u};

TEST(LzoApi, SizeAndInit) {
    std::uint32_t size = 7;
    for (QelLzoMethod m : {0u, 1u, 2u}) {
        size = 7;
        EXPECT_EQ(qelStatusOk, qelsEncodeLZOGetSize(m, 0, &size));
        EXPECT_EQ(131104u, size);
    }
    EXPECT_EQ(qelStatusBadArgument, qelsEncodeLZOGetSize(3, 0, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZOGetSize(3, 0, nullptr));

    std::vector<std::uint8_t> mem(131104, 0xEE);
    auto* st = reinterpret_cast<QelLzoState*>(mem.data());
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZOInit_8u(0, 0, nullptr));
    EXPECT_EQ(qelStatusBadArgument, qelsEncodeLZOInit_8u(3, 0, st));
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](std::uint8_t b) { return b == 0xEE; }));
    // The initialiser writes the mode word only; the table keeps its bytes.
    EXPECT_EQ(qelStatusOk, qelsEncodeLZOInit_8u(2, 0, st));
    EXPECT_TRUE(std::all_of(mem.begin() + 4, mem.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(LzoApi, EncodeChecks) {
    State st(0);
    std::uint8_t src[4] = {1, 2, 3, 4}, dst[64];
    std::uint32_t len = sizeof dst;
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZO_8u(src, 4, dst, &len, nullptr));
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZO_8u(nullptr, 0, dst, &len, st.get()));
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZO_8u(src, 4, nullptr, &len, st.get()));
    EXPECT_EQ(qelStatusNullPointer, qelsEncodeLZO_8u(src, 4, dst, nullptr, st.get()));
    EXPECT_EQ(sizeof dst, len);
    std::memset(dst, 0xA5, sizeof dst);
    EXPECT_EQ(qelStatusOk, qelsEncodeLZO_8u(src, 0, dst, &len, st.get()));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0xA5, dst[0]);
    // A mode word the initialiser never stores is rejected after the length.
    for (std::uint32_t mode : {1u, 3u, 0xFFFFFFFFu}) {
        std::memcpy(st.mem.data(), &mode, 4);
        len = sizeof dst;
        EXPECT_EQ(qelStatusBadArgument, qelsEncodeLZO_8u(src, 4, dst, &len, st.get()));
        EXPECT_EQ(qelStatusOk, qelsEncodeLZO_8u(src, 0, dst, &len, st.get()));
    }
}

TEST(LzoApi, DecodeChecks) {
    const std::uint8_t src[3] = {0x11, 0, 0};
    std::uint8_t dst[4];
    std::uint32_t len = 4;
    for (DecodeFn fn : kDecoders) {
        len = 4;
        EXPECT_EQ(qelStatusNullPointer, fn(nullptr, 0, dst, &len));
        EXPECT_EQ(qelStatusNullPointer, fn(src, 3, nullptr, &len));
        EXPECT_EQ(qelStatusNullPointer, fn(src, 3, dst, nullptr));
        EXPECT_EQ(4u, len);
        EXPECT_EQ(qelStatusOk, fn(src, 0, dst, &len));
        EXPECT_EQ(0u, len);
    }
}

// Short sources are one opening literal run: 17 + n, the bytes, the marker.
TEST(LzoEncode, ShortSourcesAreOneRun) {
    const Bytes data = qeltest::generate(Gen::zeros, 30);
    for (QelLzoMethod m : {0u, 2u}) {
        const std::size_t max_n = m == 0 ? 17 : 25;
        for (std::size_t n = 1; n <= max_n; ++n) {
            const Bytes src = head(data, n);
            const Bytes want = cat({{static_cast<std::uint8_t>(17 + n)}, src, kEnd});
            EXPECT_EQ(want, encode_ok(m, src)) << "method " << m << " n " << n;
        }
    }
}

TEST(LzoEncode, IncompressibleRunHeaders) {
    const Bytes rnd = qeltest::generate(Gen::random, 239, 5);
    for (QelLzoMethod m : {0u, 2u}) {
        const Bytes a = encode_ok(m, head(rnd, 238));
        ASSERT_EQ(238u + 4, a.size());
        EXPECT_EQ(255, a[0]);
        const Bytes b = encode_ok(m, rnd);
        ASSERT_EQ(239u + 5, b.size());
        EXPECT_EQ(0x00, b[0]);
        EXPECT_EQ(221, b[1]);
        EXPECT_EQ(cat({{0x00, 221}, rnd, kEnd}), b);
    }
}

// One repeated byte: the table coder finds distance 1 at position 5; the
// block coder probes 5 and 6 as a pair and takes 5 against the empty entry
// (distance 5), extending 16 bytes at a time up to its scan limit.
TEST(LzoEncode, RepeatedByteStreams) {
    const Bytes src(100, 'a');
    const Bytes five(5, 'a'), thirteen(13, 'a'), nineteen(19, 'a');
    EXPECT_EQ(cat({{2}, five, {0x20, 49, 0x00, 0x00}, {10}, thirteen, kEnd}), encode_ok(0, src));
    EXPECT_EQ(cat({{2}, five, {0x20, 43, 0x10, 0x00}, {0x00, 1}, nineteen, kEnd}), encode_ok(2, src));
}

// Every match form of the encoder, checked byte for byte: random bytes P,
// zeros up to the distance, 20 random literals, a copy of P[8, 8 + len),
// 20 random bytes. The zeros hash to one slot, so P's entries survive.
TEST(LzoEncode, MatchForms) {
    const Bytes rnd = qeltest::generate(Gen::random, 200, 11);
    const Bytes p(rnd.begin(), rnd.begin() + 64), lit20(rnd.begin() + 100, rnd.begin() + 120),
        tail(rnd.begin() + 150, rnd.begin() + 170);
    struct Case {
        std::size_t dist, len;
        Bytes form;
    };
    const Case cases[] = {
        {8, 4, {0x7C, 0}},
        {2048, 8, {0xFC, 255}},
        {2049, 4, {0x22, 0, 32}},
        {300, 40, {0x20, 7, (299 << 2) & 0xFF, 299 >> 6}},
        {16384, 33, {0x3F, 0xFC, 255}},
        {16385, 9, {0x17, 4, 0}},
        {16385 + 0x4000, 12, {0x18, 3, 4, 0}},
        {49151, 5, {0x1B, 0xFC, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes src;
        if (c.dist < 100) {
            src = cat({p, lit20});
            for (std::size_t i = 0; i < c.len; ++i) src.push_back(src[src.size() - c.dist]);
        } else {
            src = cat({p, Bytes(c.dist - 76, 0), lit20, Bytes(p.begin() + 8, p.begin() + 8 + static_cast<long>(c.len))});
        }
        src = cat({src, tail});
        const Bytes got = encode_ok(0, src);
        const Bytes lits = c.dist < 100 ? cat({{0x00, 66}, p, lit20}) : cat({{0x00, 2}, lit20});
        const Bytes want_end = cat({lits, c.form, {0x00, 2}, tail, kEnd});
        ASSERT_GE(got.size(), want_end.size());
        EXPECT_EQ(want_end, Bytes(got.end() - static_cast<long>(want_end.size()), got.end()))
            << "dist " << c.dist << " len " << c.len;
        Decoded d = decode(qelsDecodeLZOSafe_8u, got, src.size());
        EXPECT_EQ(qelStatusOk, d.status);
        EXPECT_EQ(src, d.out);
    }
}

TEST(LzoEncode, MethodsZeroAndOneAgreeAndTableStateMatters) {
    for (const auto& s : qeltest::generated_set(70000, 3)) {
        EXPECT_EQ(encode_ok(0, s.data), encode_ok(1, s.data)) << s.name;
        // A dirty table: both methods still agree when given the same bytes.
        State a(0), b(1);
        std::fill(a.mem.begin() + 4, a.mem.end(), 0x37);
        std::fill(b.mem.begin() + 4, b.mem.end(), 0x37);
        EXPECT_EQ(encode(a, s.data, worst_case(s.data.size())).data, encode(b, s.data, worst_case(s.data.size())).data);
    }
    // The table coder uses what an earlier call left in its table; the block
    // coder clears its table and repeats itself.
    const Bytes text = qeltest::generate(Gen::text, 5000, 9), other = qeltest::generate(Gen::text, 5000, 10);
    State t(0), k(2);
    const Bytes t1 = encode(t, text, 9000).data;
    encode(t, other, 9000);
    const Bytes t2 = encode(t, text, 9000).data;
    EXPECT_EQ(text, decode(qelsDecodeLZOSafe_8u, t2, text.size()).out);
    const Bytes k1 = encode(k, text, 9000).data;
    encode(k, other, 9000);
    EXPECT_EQ(k1, encode(k, text, 9000).data);
}

// A leftover entry is a candidate like any other: position 1 is never
// probed, so only an entry left in the table can match it.
TEST(LzoEncode, LeftoverEntryIsUsed) {
    const Bytes rnd = qeltest::generate(Gen::random, 30, 21);
    const Bytes r10(rnd.begin(), rnd.begin() + 10), r20(rnd.begin() + 10, rnd.begin() + 30);
    const Bytes src = cat({str("Awxyz"), r10, str("wxyz"), r20});
    State fresh(0), dirty(0);
    const std::uint32_t h = qel::core::crc32c_step_portable(0, qel::core::load_le32(src.data() + 1)) & 0x7FFF;
    const std::uint32_t one = 1;
    std::memcpy(dirty.mem.data() + qel::lzo::kTableOffset + 4 * h, &one, 4);
    EXPECT_EQ(cat({{17 + 39}, src, kEnd}), encode(fresh, src, 100).data);
    EXPECT_EQ(cat({{12}, head(src, 15), {0x74, 0x01}, {0x00, 2}, r20, kEnd}), encode(dirty, src, 100).data);
}

// A table full of arbitrary positions must not lead the coder outside the
// source or before the probed position.
TEST(LzoEncode, GarbageTableStaysHarmless) {
    qeltest::Rng rng(77);
    for (std::size_t n : {18u, 19u, 64u, 1000u, 60000u}) {
        for (const auto& s : qeltest::generated_set(n, 4)) {
            State st(0);
            for (std::size_t i = 4; i + 4 <= st.mem.size(); i += 4) {
                const std::uint32_t v = static_cast<std::uint32_t>(rng.next() % (2 * n + 8));
                std::memcpy(st.mem.data() + i, &v, 4);
            }
            Encoded e = encode(st, s.data, worst_case(n));
            ASSERT_EQ(qelStatusOk, e.status);
            Decoded d = decode(qelsDecodeLZOSafe_8u, e.data, n);
            ASSERT_EQ(qelStatusOk, d.status) << s.name << " " << n;
            EXPECT_EQ(s.data, d.out);
        }
    }
}

// Literal runs of 19 bytes alternating with 4-byte matches from 2093 bytes
// back (91 periods of 23, so the copied bytes were literals and got probed)
// expand by about 1/23.
Bytes expanding_source(std::size_t n, std::uint32_t seed) {
    qeltest::Rng rng(seed);
    Bytes s(std::min<std::size_t>(n, 2200));
    for (auto& b : s) b = static_cast<std::uint8_t>(rng.next());
    while (s.size() < n) {
        for (int i = 0; i < 19 && s.size() < n; ++i) s.push_back(static_cast<std::uint8_t>(rng.next()));
        const std::size_t from = s.size() - 2093;
        for (int i = 0; i < 4 && s.size() < n; ++i) s.push_back(s[from + static_cast<std::size_t>(i)]);
    }
    return s;
}

// However short the destination, a stream that does not fit ends in
// qelStatusDstSizeShort and nothing at or beyond the capacity is written;
// every capacity that fits gives the same bytes.
TEST(LzoEncode, ShortDestinationNeverOverruns) {
    std::vector<qeltest::NamedData> inputs = {
        {"expanding", expanding_source(100000, 1)},
        {"expanding-2blocks", expanding_source(2 * 49152 + 100, 2)},
        // A last block with 19 to 127 pending bytes.
        {"last-block-tail", cat({Bytes(49152, 0), qeltest::generate(Gen::random, 60, 3)})},
        {"random", qeltest::generate(Gen::random, 3000, 4)},
        {"text", qeltest::generate(Gen::text, 20000, 5)},
        {"tiny", qeltest::generate(Gen::text, 30, 6)},
    };
    for (const auto& in : inputs) {
        const std::size_t n = in.data.size();
        for (QelLzoMethod m : {0u, 2u}) {
            const Bytes full = encode_ok(m, in.data);
            const std::size_t old_bound = m == 0 ? n + (n >> 7) + 16 : n + (n >> 7) + 4;
            if (in.name.rfind("expanding", 0) == 0)
                EXPECT_GT(full.size(), old_bound) << in.name << " method " << m;
            std::vector<std::size_t> caps = {0, 1, 2, 3, full.size() / 2, old_bound};
            for (std::size_t d = 1; d <= 40 && d <= full.size(); ++d) caps.push_back(full.size() - d);
            for (std::size_t cap : caps) {
                if (cap >= full.size()) continue;
                // Room beyond the capacity is watched through a sentinel.
                Bytes dst(cap + 64, 0xA5);
                std::uint32_t len = static_cast<std::uint32_t>(cap);
                State st(m);
                ASSERT_EQ(qelStatusDstSizeShort,
                          qelsEncodeLZO_8u(in.data.data(), static_cast<std::uint32_t>(n), dst.data(), &len, st.get()))
                    << in.name << " method " << m << " cap " << cap;
                EXPECT_TRUE(std::all_of(dst.begin() + static_cast<long>(cap), dst.end(),
                                        [](std::uint8_t b) { return b == 0xA5; }))
                    << in.name << " method " << m << " cap " << cap;
                EXPECT_LE(len, cap);
                // Bytes written are a prefix of the full stream (bar the state
                // bits of a last match that a short run would have taken).
                if (len < cap && len >= 2)
                    EXPECT_EQ(head(full, len - 2), head(dst, len - 2)) << in.name << " cap " << cap;
            }
            if (in.name == "last-block-tail" && m == 2) {
                // The tail is a run of 19 to 127 bytes: m + 5 bytes with the
                // marker, one more than m + (m >> 7) + 4.
                bool found = false;
                for (std::size_t k = 19; k <= 127 && !found; ++k) {
                    const Bytes want = cat({{0x00, static_cast<std::uint8_t>(k - 18)},
                                            Bytes(in.data.end() - static_cast<long>(k), in.data.end()), kEnd});
                    found = full.size() > want.size() &&
                            Bytes(full.end() - static_cast<long>(want.size()), full.end()) == want;
                }
                EXPECT_TRUE(found);
            }
            State st(m);
            Encoded exact = encode(st, in.data, full.size());
            EXPECT_EQ(qelStatusOk, exact.status);
            EXPECT_EQ(full, exact.data) << in.name << " method " << m;
        }
    }
}

// The unchecked literal copy moves whole 16-byte units, and the bytes it
// leaves past a run are part of the destination the caller sees. Long runs
// take a different copy; at every length and destination alignment both
// must write the run and then the following source bytes up to the end of
// its last unit, and nothing further.
TEST(LzoEncode, WideLiteralCopyWritesWholeUnits) {
    const Bytes src = qeltest::generate(Gen::random, 400, 21);
    for (std::size_t k = 1; k <= 300; ++k) {
        for (std::size_t off = 0; off < 16; ++off) {
            Bytes dst(off + 340, 0xA5);
            std::uint8_t* const end = qel::lzo::put_bytes<true>(dst.data() + off, src.data(), k);
            ASSERT_EQ(dst.data() + off + k, end);
            const std::size_t units = (k + 15) / 16 * 16;
            Bytes want(dst.size(), 0xA5);
            std::copy(src.begin(), src.begin() + static_cast<long>(units), want.begin() + static_cast<long>(off));
            ASSERT_EQ(want, dst) << "run " << k << " at offset " << off;
        }
    }
}

// Where the table coder runs out of room decides what the length reports:
// in the body it is left alone, in the tail it is the bytes written.
TEST(LzoEncode, ShortDestinationLength) {
    const Bytes src = qeltest::generate(Gen::text, 2000, 8);
    const Bytes full = encode_ok(0, src);
    State st(0);
    Encoded body = encode(st, src, 10);
    EXPECT_EQ(qelStatusDstSizeShort, body.status);
    EXPECT_EQ(10u, body.len);
    // Short by one: the tail (with the marker) no longer fits after the body.
    Encoded tail = encode(st, src, full.size() - 1);
    EXPECT_EQ(qelStatusDstSizeShort, tail.status);
    EXPECT_LT(tail.len, full.size() - 1);
    const Bytes one(5, 'x');
    Encoded none = encode(st, one, one.size() + 3);
    EXPECT_EQ(qelStatusDstSizeShort, none.status);
    EXPECT_EQ(0u, none.len);
    State blk(2);
    Encoded b = encode(blk, src, 10);
    EXPECT_EQ(qelStatusDstSizeShort, b.status);
    EXPECT_LE(b.len, 10u);
}

// Decoding.

struct StreamCase {
    const char* name;
    Bytes src;
    QelStatus status;
    Bytes out;  // expected output when status is qelStatusOk
};

TEST(LzoDecode, StateMachineCases) {
    const Bytes abcd = str("abcd");
    const StreamCase cases[] = {
        {"end marker only", kEnd, qelStatusOk, {}},
        {"end marker then garbage", {0x11, 0, 0, 0xFF, 0x00}, qelStatusOk, {}},
        {"one opening literal", cat({{18}, str("z"), kEnd}), qelStatusOk, str("z")},
        // Three opening literals: state T, so opcode 4 is a 2-byte match at distance 2.
        {"opening run of 3 then 2-byte match", cat({{20}, str("xyz"), {0x04, 0x00}, kEnd}), qelStatusOk,
         str("xyzyz")},
        // Four opening literals: state R, where the same opcode is a 3-byte
        // match from at least 2049 back.
        {"opening run of 4 then 3-byte match", cat({{21}, abcd, {0x04, 0x00}, kEnd}), qelStatusBrokenStream, {}},
        {"near match distance 1 length 8", cat({{18}, str("q"), {0xE0, 0x00}, kEnd}), qelStatusOk,
         Bytes(9, 'q')},
        {"state bits carry literals", cat({{21}, abcd, {0x6E, 0x00}, str("XY"), {0x60, 0x00}, kEnd}),
         qelStatusOk, str("abcdabcdXYYYYY")},
        // After two literals in state T opcode 0x08 is a 2-byte match at distance 3.
        {"state T after match literals", cat({{21}, abcd, {0x6E, 0x00}, str("XY"), {0x08, 0x00}, kEnd}),
         qelStatusOk, str("abcdabcdXYdX")},
        {"literal run after match", cat({{21}, abcd, {0x60, 0x00}, {0x02}, str("12345"), {0x60, 0x01}, kEnd}),
         qelStatusOk, str("abcddddd12345dddd")},
        {"long literal run", cat({{21}, abcd, {0x60, 0x00}, {0x00, 0x00, 0x02}, Bytes(275, 'L'), kEnd}),
         qelStatusOk, cat({abcd, str("dddd"), Bytes(275, 'L')})},
        {"middle match long", cat({{21}, abcd, {0x20, 0x00, 0x05, 0x0C, 0x00}, kEnd}), qelStatusOk,
         cat({abcd, [] {
                  Bytes r;
                  for (int i = 0; i < 33 + 255 + 5; ++i) r.push_back(static_cast<std::uint8_t>("abcd"[i % 4]));
                  return r;
              }()})},
        {"opening run then one byte", cat({{21}, abcd, {0x77}}), qelStatusOk, abcd},
        {"opening run then opcode below 16", cat({{21}, abcd, {0x01}}), qelStatusOk, abcd},
        {"ends after match opcode", cat({{18}, str("q"), {0xE0, 0x00}, {0x40}}), qelStatusOk, Bytes(9, 'q')},
        {"first byte 16 alone", {0x10}, qelStatusOk, {}},
        {"no end marker after match", cat({{18}, str("q"), {0xE0, 0x00}}), qelStatusBrokenStream, {}},
        {"opening run alone", cat({{21}, abcd}), qelStatusBrokenStream, {}},
        {"truncated opening run", cat({{21}, str("abc")}), qelStatusBrokenStream, {}},
        {"match operand missing", cat({{21}, abcd, {0x25, 0x00}}), qelStatusBrokenStream, {}},
        {"distance before output", cat({{18}, str("q"), {0xE4, 0x00}, kEnd}), qelStatusBrokenStream, {}},
        {"far match at start", {0x11, 0x04, 0x00, 0x11, 0x00, 0x00}, qelStatusBrokenStream, {}},
        {"literal run opcode at end", cat({{21}, abcd, {0x60, 0x00}, {0x05}}), qelStatusBrokenStream, {}},
        {"long length zeros run out", cat({{21}, abcd, {0x20}, Bytes(40, 0)}), qelStatusBrokenStream, {}},
        {"0x55 0x00 is an ordinary stream", cat({{0x55}, Bytes(68, 0), kEnd}), qelStatusOk, Bytes(68, 0)},
    };
    for (const StreamCase& c : cases) {
        for (DecodeFn fn : kDecoders) {
            const std::size_t cap = c.out.size() + 40;
            Decoded d = decode(fn, c.src, cap);
            EXPECT_EQ(c.status, d.status) << c.name;
            if (c.status == qelStatusOk) {
                EXPECT_EQ(c.out.size(), d.len) << c.name;
                EXPECT_EQ(c.out, head(d.out, std::min<std::size_t>(d.len, cap))) << c.name;
            } else {
                EXPECT_EQ(cap, d.len) << c.name;
            }
        }
    }
}

TEST(LzoDecode, FarMatchWithZeroFieldIsDistance16384) {
    // 16384 literals, then a long far match (opcode 16) with field 0.
    Bytes lits = qeltest::generate(Gen::random, 16384, 12);
    Bytes s = {0x00};
    // Long opening literal run: state L opcode 0, 18 + 255 * z + n = 16384.
    std::size_t v = 16384 - 18;
    while (v > 255) {
        s.push_back(0);
        v -= 255;
    }
    s.push_back(static_cast<std::uint8_t>(v));
    s = cat({s, lits, {0x10, 0x01, 0x00, 0x00}, kEnd});  // length 9 + 1 = 10
    Bytes want = cat({lits, head(lits, 10)});
    for (DecodeFn fn : kDecoders) {
        Decoded d = decode(fn, s, want.size());
        ASSERT_EQ(qelStatusOk, d.status);
        EXPECT_EQ(want, d.out);
    }
}

TEST(LzoDecode, BackToBackStreams) {
    const Bytes a = qeltest::generate(Gen::text, 3000, 1), b = qeltest::generate(Gen::runs, 2000, 2);
    const Bytes sa = encode_ok(0, a), sb = encode_ok(2, b);
    // The second stream's match reaches into the first stream's output.
    const Bytes first = cat({{21}, str("abcd"), kEnd});
    const Bytes second = cat({{18}, str("e"), {0x70, 0x00}, kEnd});
    for (DecodeFn fn : kDecoders) {
        Decoded d = decode(fn, cat({sa, sb, sa}), a.size() * 2 + b.size());
        EXPECT_EQ(qelStatusOk, d.status);
        EXPECT_EQ(cat({a, b, a}), d.out);
        Decoded e = decode(fn, cat({first, second}), 9);
        EXPECT_EQ(qelStatusOk, e.status);
        EXPECT_EQ(str("abcdeabcd"), e.out);
        // An empty stream between two others.
        Decoded f = decode(fn, cat({sa, kEnd, sb}), a.size() + b.size());
        EXPECT_EQ(qelStatusOk, f.status);
        EXPECT_EQ(cat({a, b}), f.out);
    }
}

// On a short destination or a truncated stream the decoders fail, leave the
// length alone, never touch memory outside the buffers, and hold the bytes
// decoded up to the fault.
TEST(LzoDecode, ShortDestinationAndTruncation) {
    for (const auto& s : qeltest::generated_set(5000, 7)) {
        for (QelLzoMethod m : {0u, 2u}) {
            const Bytes enc = encode_ok(m, s.data);
            for (DecodeFn fn : kDecoders) {
                for (std::size_t cap : {s.data.size() - 1, s.data.size() - 17, s.data.size() / 2, std::size_t{1}}) {
                    Decoded d = decode(fn, enc, cap);
                    EXPECT_EQ(qelStatusBrokenStream, d.status) << s.name << " cap " << cap;
                    EXPECT_EQ(cap, d.len);
                    EXPECT_EQ(head(s.data, cap), d.out) << s.name << " cap " << cap;
                }
                Decoded z = decode(fn, enc, 0);
                if (fn == qelsDecodeLZO_8u) {
                    EXPECT_EQ(qelStatusOk, z.status);
                    EXPECT_EQ(0u, z.len);
                } else {
                    EXPECT_EQ(qelStatusBrokenStream, z.status);
                }
                // Every truncation: either a documented success on a prefix
                // of the data or a broken stream.
                for (std::size_t cut = 1; cut < enc.size(); cut += 1 + cut / 64) {
                    Decoded t = decode(fn, head(enc, cut), s.data.size());
                    if (t.status == qelStatusOk) {
                        ASSERT_LE(t.len, s.data.size());
                        EXPECT_EQ(head(s.data, t.len), head(t.out, t.len));
                    } else {
                        EXPECT_EQ(qelStatusBrokenStream, t.status);
                        EXPECT_EQ(s.data.size(), t.len);
                    }
                }
            }
        }
    }
}

// Exact capacities and exact sources put every copy near both ends, where
// the wide moves give way to exact ones.
TEST(LzoDecode, ExactBuffersAroundMargins) {
    for (std::size_t n : {1u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4097u}) {
        for (const auto& s : qeltest::generated_set(n, 9)) {
            for (QelLzoMethod m : {0u, 2u}) {
                const Bytes enc = encode_ok(m, s.data);
                for (DecodeFn fn : kDecoders) {
                    Decoded d = decode(fn, enc, n);
                    ASSERT_EQ(qelStatusOk, d.status) << s.name << " " << n;
                    EXPECT_EQ(n, d.len);
                    EXPECT_EQ(s.data, d.out);
                }
            }
        }
    }
}

// The multi-stream container.

Bytes container(const std::vector<Bytes>& chunks, std::uint32_t total) {
    const std::size_t c = chunks.size();
    Bytes r = {0x55, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c ^ 0x55)};
    auto put32 = [&r](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(total);
    for (std::size_t k = 0; k + 1 < c; ++k) put32(static_cast<std::uint32_t>(chunks[k].size()));
    for (const Bytes& ch : chunks) r = cat({r, ch});
    return r;
}

TEST(LzoContainer, ChunksDecodeIntoTheirShares) {
    const Bytes data = qeltest::generate(Gen::text, 10001, 3);
    for (std::size_t c : {1u, 2u, 3u, 32u}) {
        const std::size_t share = data.size() / c;
        std::vector<Bytes> chunks;
        for (std::size_t k = 0; k < c; ++k) {
            const std::size_t from = k * share, to = k + 1 == c ? data.size() : from + share;
            chunks.push_back(encode_ok(k % 2 ? 2 : 0, Bytes(data.begin() + static_cast<long>(from),
                                                              data.begin() + static_cast<long>(to))));
        }
        const Bytes src = container(chunks, static_cast<std::uint32_t>(data.size()));
        for (DecodeFn fn : kDecoders) {
            Decoded d = decode(fn, src, data.size() + 5);
            ASSERT_EQ(qelStatusOk, d.status) << c;
            EXPECT_EQ(data.size(), d.len);
            EXPECT_EQ(data, head(d.out, data.size()));
        }
    }
}

TEST(LzoContainer, ShortChunkLeavesAGap) {
    const Bytes a = qeltest::generate(Gen::text, 500, 1), b = qeltest::generate(Gen::text, 400, 2);
    const Bytes src = container({encode_ok(0, a), encode_ok(0, b)}, 1000);
    for (DecodeFn fn : kDecoders) {
        Decoded d = decode(fn, src, 1000);
        ASSERT_EQ(qelStatusOk, d.status);
        EXPECT_EQ(900u, d.len);
        EXPECT_EQ(a, head(d.out, 500));
        EXPECT_EQ(b, Bytes(d.out.begin() + 500, d.out.begin() + 900));
        EXPECT_TRUE(std::all_of(d.out.begin() + 900, d.out.end(), [](std::uint8_t v) { return v == 0xA5; }));
    }
}

TEST(LzoContainer, Failures) {
    const Bytes a = qeltest::generate(Gen::text, 500, 1), b = qeltest::generate(Gen::text, 500, 2);
    const Bytes ea = encode_ok(0, a), eb = encode_ok(0, b);
    for (DecodeFn fn : kDecoders) {
        // Declared total above the capacity: nothing is decoded.
        Decoded big = decode(fn, container({ea, eb}, 1000), 999);
        EXPECT_EQ(qelStatusBrokenStream, big.status);
        EXPECT_EQ(999u, big.len);
        EXPECT_TRUE(std::all_of(big.out.begin(), big.out.end(), [](std::uint8_t v) { return v == 0xA5; }));
        // Size fields beyond the source.
        Bytes over = container({ea, eb, eb}, 1500);
        over[11] = 0xFF;
        over[12] = 0xFF;
        Decoded o = decode(fn, over, 1500);
        EXPECT_EQ(qelStatusBrokenStream, o.status);
        EXPECT_EQ(1500u, o.len);
        // A broken first chunk: the second is still decoded.
        const Bytes bad_first = {0xFF, 'a', 'b', 0x11, 0x00, 0x00};  // opening run longer than the chunk
        Decoded f = decode(fn, container({bad_first, eb}, 1000), 1000);
        EXPECT_EQ(qelStatusBrokenStream, f.status);
        EXPECT_EQ(1000u, f.len);
        EXPECT_EQ(b, Bytes(f.out.begin() + 500, f.out.end()));
        // A chunk whose output exceeds its share fails.
        Decoded s = decode(fn, container({ea, eb}, 998), 1000);
        EXPECT_EQ(qelStatusBrokenStream, s.status);
        // An empty last chunk is not a stream.
        Decoded e = decode(fn, container({ea, {}}, 1000), 1000);
        EXPECT_EQ(qelStatusBrokenStream, e.status);
    }
}

TEST(LzoContainer, HeaderThatDoesNotQualifyIsAStream) {
    // A bad check byte, a bad count, chunk 0 not ending in the marker: then
    // 0x55 opens a run of 68 literals.
    const Bytes lits = qeltest::generate(Gen::random, 68, 4);
    Bytes plain = cat({{0x55}, lits, kEnd});
    plain[1] = 2;
    plain[2] = 0x55;  // not 2 ^ 0x55
    Bytes qualifies = cat({{0x55}, lits, kEnd});
    qualifies[1] = 1;
    qualifies[2] = 1 ^ 0x55;  // c = 1: chunk 0 runs to the end and ends in the marker...
    Bytes wrong_count = cat({{0x55}, lits, kEnd});
    wrong_count[1] = 33;
    wrong_count[2] = 33 ^ 0x55;
    for (DecodeFn fn : kDecoders) {
        for (const Bytes* src : {&plain, &wrong_count}) {
            Decoded d = decode(fn, *src, 68);
            ASSERT_EQ(qelStatusOk, d.status);
            EXPECT_EQ(Bytes(src->begin() + 1, src->begin() + 69), d.out);
        }
        // ...so this one is a container whose single chunk is malformed.
        EXPECT_EQ(qelStatusBrokenStream, decode(fn, qualifies, 68).status);
    }
}

}  // namespace

// Against a byte-at-a-time decoder.

namespace refcheck {

void expect_agrees(const Bytes& src, std::size_t cap, const std::string& what) {
    const lzoref::Result want = lzoref::decode(src.data(), src.size(), cap);
    for (DecodeFn fn : kDecoders) {
        Decoded d = decode(fn, src, cap);
        // With no room the trusting decoder returns at once.
        if (fn == qelsDecodeLZO_8u && cap == 0 && d.status == qelStatusOk && d.len == 0) continue;
        ASSERT_TRUE(lzoref::agrees(want, d.status, d.len, d.out.data(), cap))
            << what << " cap " << cap << " want " << want.status << "/" << want.len << " got " << d.status << "/"
            << d.len << (fn == qelsDecodeLZO_8u ? " (trusting)" : " (checking)");
    }
}

}  // namespace refcheck

// Valid, truncated and damaged streams, containers and back-to-back streams
// at many capacities: both decoders agree with the byte-wise decoder on the
// status, the length and every byte decoded up to a fault.
TEST(LzoDecode, DamagedStreamsAgreeWithByteWiseDecoder) {
    std::vector<Bytes> streams;
    for (const auto& s : qeltest::generated_set(3000, 13)) {
        streams.push_back(encode_ok(0, s.data));
        streams.push_back(encode_ok(2, s.data));
    }
    const Bytes text = qeltest::generate(Gen::text, 2000, 14);
    streams.push_back(cat({streams[2], streams[5]}));
    streams.push_back(container({encode_ok(0, head(text, 1000)), encode_ok(2, Bytes(text.begin() + 1000, text.end()))},
                                2000));
    qeltest::Rng rng(99);
    std::size_t cases = 0;
    for (const Bytes& base : streams) {
        const std::size_t full = lzoref::decode(base.data(), base.size(), 1 << 20).len;
        for (int round = 0; round < 120; ++round) {
            Bytes s = base;
            switch (round % 5) {
                case 0: break;
                case 1: s[rng.below(static_cast<std::uint32_t>(s.size()))] = static_cast<std::uint8_t>(rng.next()); break;
                case 2: s.resize(rng.below(static_cast<std::uint32_t>(s.size())) + 1); break;
                case 3: s[rng.below(static_cast<std::uint32_t>(s.size()))] = 0; break;
                case 4: {
                    const std::size_t at = rng.below(static_cast<std::uint32_t>(s.size()));
                    s.insert(s.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng.next() & 0x1F));
                    break;
                }
            }
            const std::size_t caps[] = {full, full + 7, full - 1, rng.below(static_cast<std::uint32_t>(full + 1)),
                                        static_cast<std::size_t>(rng.below(40))};
            for (std::size_t cap : caps) {
                refcheck::expect_agrees(s, cap, "round " + std::to_string(round));
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 1000u);
}
