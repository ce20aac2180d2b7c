// Block decoding: worked examples, the statuses and reported lengths at both
// buffer ends, history modes, and a byte-by-byte model of the decoding loop
// that the wide copies must agree with on every capacity and truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lz4_test_util.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

struct Expect {
    const char* name;
    Bytes block;
    std::int32_t capacity;
    QelStatus status;
    std::int32_t consumed;
    std::int32_t produced;
};

const Bytes kZeros100Block = {0x1F, 0x00, 0x01, 0x00, 0x4B, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(Lz4Decode, StatusesAndLengths) {
    const Expect cases[] = {
        {"three literals", {0x30, 'a', 'b', 'c'}, 16, qelStatusOk, 4, 3},
        {"zeros", kZeros100Block, 100, qelStatusOk, 11, 100},
        {"zeros roomy", kZeros100Block, 1000, qelStatusOk, 11, 100},
        {"match cut", kZeros100Block, 50, qelStatusDstSizeShort, 5, 50},
        {"final token read", kZeros100Block, 95, qelStatusDstSizeShort, 6, 95},
        {"literals cut", kZeros100Block, 97, qelStatusDstSizeShort, 8, 97},
        {"one byte", {0x00}, 10, qelStatusSrcSizeShort, 0, 0},
        {"empty run then junk", {0x00, 0x00}, 10, qelStatusSrcSizeShort, 1, 0},
        {"one literal", {0x10, 0x61}, 10, qelStatusOk, 2, 1},
        // A lone byte after literals is too short a tail; after a match it
        // is left unconsumed.
        {"token after literals", {0x10, 0x61, 0x00}, 10, qelStatusSrcSizeShort, 2, 1},
        {"lone token after match",
         {0x4F, 'a', 'b', 'c', 'd', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 2000, qelStatusOk, 13, 1298},
        // A block followed by extra bytes: the last run is copied, the source
        // is reported short after it.
        {"extra bytes", {0x30, 'a', 'b', 'c', 0x00, 0x00, 0x00}, 10, qelStatusSrcSizeShort, 4, 3},
        // The block ends right after a match.
        {"no final run", {0x1F, 0x00, 0x01, 0x00, 0x4B}, 200, qelStatusSrcSizeShort, 2, 1},
        // Literal run running past the source end.
        {"run past end", {0x50, 'a', 'b'}, 10, qelStatusSrcSizeShort, 3, 2},
        {"length bytes cut", {0xF0, 0xFF, 0xFF}, 1000, qelStatusSrcSizeShort, 3, 0},
        // Destination full exactly after a literal run while the block goes on.
        {"full after literals", {0x40, 'a', 'b', 'c', 'd', 0x01, 0x00, 0x50, 1, 2, 3, 4, 5}, 4,
         qelStatusDstSizeShort, 5, 4},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes out(static_cast<std::size_t>(t.capacity) + 16, 0xEE);
        std::int32_t produced = t.capacity;
        EXPECT_EQ(qelsDecodeLZ4_8u(t.block.data(), static_cast<std::int32_t>(t.block.size()), out.data(), &produced),
                  t.status);
        EXPECT_EQ(produced, t.produced);
        for (std::size_t k = static_cast<std::size_t>(t.capacity); k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE);

        std::int32_t consumed = static_cast<std::int32_t>(t.block.size());
        produced = t.capacity;
        Bytes out2(static_cast<std::size_t>(t.capacity) + 16, 0xEE);
        EXPECT_EQ(qelsDecodeLZ4Dict_8u(t.block.data(), &consumed, out2.data(), 0, &produced, nullptr, 0), t.status);
        EXPECT_EQ(consumed, t.consumed);
        EXPECT_EQ(produced, t.produced);
        EXPECT_EQ(0, std::memcmp(out.data(), out2.data(), out.size()));
    }
    Bytes out(100);
    std::int32_t cap = 100;
    ASSERT_EQ(qelsDecodeLZ4_8u(kZeros100Block.data(), 11, out.data(), &cap), qelStatusOk);
    EXPECT_EQ(out, Bytes(100, 0));
}

TEST(Lz4Decode, BadOffsetsAndLengthsLeaveLengthsAlone) {
    const Bytes before_start = {0x10, 'a', 0x02, 0x00, 0x50, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes zero_offset = {0x10, 'a', 0x00, 0x00, 0x50, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const Bytes* b : {&before_start, &zero_offset}) {
        Bytes out(64);
        std::int32_t produced = 64, consumed = static_cast<std::int32_t>(b->size());
        EXPECT_EQ(qelsDecodeLZ4_8u(b->data(), consumed, out.data(), &produced), qelStatusError);
        EXPECT_EQ(produced, 64);
        EXPECT_EQ(qelsDecodeLZ4Dict_8u(b->data(), &consumed, out.data(), 0, &produced, nullptr, 0), qelStatusError);
        EXPECT_EQ(produced, 64);
        EXPECT_EQ(consumed, static_cast<std::int32_t>(b->size()));
    }
    // A match length beyond 2^31 - 1: 8421505 bytes of 255.
    Bytes huge = {0x1F, 'a', 0x01, 0x00};
    huge.insert(huge.end(), 8421505, 0xFF);
    huge.push_back(0x00);
    huge.insert(huge.end(), {0x50, 1, 2, 3, 4, 5});
    Bytes out(64);
    std::int32_t produced = 64;
    EXPECT_EQ(qelsDecodeLZ4_8u(huge.data(), static_cast<std::int32_t>(huge.size()), out.data(), &produced),
              qelStatusSizeError);
    EXPECT_EQ(produced, 64);
}

TEST(Lz4Decode, ArgumentChecks) {
    std::uint8_t src[4] = {0x30, 'a', 'b', 'c'}, dst[8];
    std::int32_t cap = 8, zero = 0, len = 4;
    EXPECT_EQ(qelsDecodeLZ4_8u(nullptr, 0, dst, &cap), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZ4_8u(src, 4, nullptr, &cap), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZ4_8u(src, 4, dst, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZ4_8u(src, 0, dst, &cap), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeLZ4_8u(src, 4, dst, &zero), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(src, nullptr, dst, 0, &cap, nullptr, 0), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(src, &len, dst, 0, nullptr, src, 4), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(src, &zero, dst, 0, &cap, nullptr, 0), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(src, &len, dst, 0, &cap, src, -1), qelStatusSizeError);
    EXPECT_EQ(cap, 8);
    EXPECT_EQ(len, 4);
}

// Offset 6 at output position 1 reaches the first byte of a 5-byte
// dictionary in prefix and external mode; with 4 bytes it reaches before.
TEST(Lz4Decode, DictionaryModes) {
    const Bytes block = {0x1F, 'x', 0x06, 0x00, 0x01, 0x50, 'a', 'b', 'c', 'd', 'e'};  // 1 literal, match 20 at 6
    const Bytes dict = {'D', 'I', 'C', 'T', '5'};
    Bytes want;
    {
        Bytes all = dict;
        all.push_back('x');
        for (int k = 0; k < 20; ++k) all.push_back(all[all.size() - 6]);
        all.insert(all.end(), {'a', 'b', 'c', 'd', 'e'});
        want.assign(all.begin() + 5, all.end());
    }
    // Prefix mode: dictionary directly before the output.
    Bytes buf(dict);
    buf.resize(dict.size() + 40, 0xEE);
    std::int32_t consumed = static_cast<std::int32_t>(block.size()), produced = 40;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &consumed, buf.data(), 5, &produced, buf.data(), 5), qelStatusOk);
    EXPECT_EQ(produced, static_cast<std::int32_t>(want.size()));
    EXPECT_EQ(Bytes(buf.begin() + 5, buf.begin() + 5 + produced), want);

    // External mode with index equal to the dictionary length: same output,
    // the buffer's first five bytes are never read.
    Bytes ext(45, 0xEE);
    consumed = static_cast<std::int32_t>(block.size());
    produced = 40;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &consumed, ext.data(), 5, &produced, dict.data(), 5), qelStatusOk);
    EXPECT_EQ(Bytes(ext.begin() + 5, ext.begin() + 5 + produced), want);

    // Too short a dictionary in both modes.
    consumed = static_cast<std::int32_t>(block.size());
    produced = 40;
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &consumed, buf.data(), 5, &produced, buf.data() + 1, 4),
              qelStatusError);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &consumed, ext.data(), 4, &produced, dict.data() + 1, 4),
              qelStatusError);
    // External mode, output later in the buffer: positions between the
    // dictionary and the index are the buffer's own bytes.
    Bytes later(60, 0);
    for (int k = 0; k < 10; ++k) later[5 + k] = static_cast<std::uint8_t>('0' + k);
    const Bytes far = {0x1F, 'x', 0x0B, 0x00, 0x01, 0x50, 'a', 'b', 'c', 'd', 'e'};  // offset 11 from position 15
    consumed = static_cast<std::int32_t>(far.size());
    produced = 40;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(far.data(), &consumed, later.data(), 15, &produced, dict.data(), 5), qelStatusOk);
    // The match at position 16 copies from position 5 on and runs into its
    // own output at position 26.
    EXPECT_EQ(later[16], '0');
    EXPECT_EQ(later[20], '4');
    EXPECT_EQ(later[26], 'x');
    EXPECT_EQ(later[27], '0');
}

// Every sequence kind around the 33/64-byte margins, decoded into every
// capacity and from every truncation, must match the byte-by-byte model.
TEST(Lz4Decode, AgreesWithByteModel) {
    qeltest::Rng rng(7);
    for (int round = 0; round < 60; ++round) {
        const Bytes block = lz4test::random_block(rng, 1 + rng.below(200), round % 3 == 0);
        const auto n = static_cast<std::int32_t>(block.size());
        std::vector<std::int32_t> caps = {1, 2, 3, 15, 16, 17, 63, 64, 65, 1000, 5000};
        for (int k = 0; k < 6; ++k) caps.push_back(1 + static_cast<std::int32_t>(rng.below(600)));
        for (std::int32_t len : {n, n - 1, n - 2, n - 8, n - 9, n / 2}) {
            if (len < 1) continue;
            for (std::int32_t cap : caps) {
                const auto want = lz4test::model_decode(block.data(), len, cap, 0);
                Bytes out(static_cast<std::size_t>(cap) + 32, 0xEE);
                std::int32_t consumed = len, produced = cap;
                const QelStatus st =
                    qelsDecodeLZ4Dict_8u(block.data(), &consumed, out.data(), 0, &produced, nullptr, 0);
                ASSERT_EQ(st, want.status) << "round " << round << " len " << len << " cap " << cap;
                if (st == qelStatusError || st == qelStatusSizeError) {
                    EXPECT_EQ(produced, cap);
                } else {
                    ASSERT_EQ(consumed, want.consumed);
                    ASSERT_EQ(produced, want.produced);
                    ASSERT_EQ(Bytes(out.begin(), out.begin() + produced), want.out);
                }
                for (std::size_t q = static_cast<std::size_t>(cap); q < out.size(); ++q) ASSERT_EQ(out[q], 0xEE);
            }
        }
    }
}

// Literal and match counts on both sides of each length-byte boundary (one
// byte, a 255 and one more, two 255s), whole and cut inside their length
// bytes, into exact and short capacities, against the byte-by-byte model.
TEST(Lz4Decode, LengthFieldBoundaries) {
    const std::int64_t counts[] = {14, 15, 16, 268, 269, 270, 271, 524, 525};
    for (std::int64_t l : counts) {
        for (std::int64_t L : counts) {
            SCOPED_TRACE(testing::Message() << "literals " << l << " match " << L + 4);
            Bytes block = {static_cast<std::uint8_t>(((l < 15 ? l : 15) << 4) | (L < 15 ? L : 15))};
            if (l >= 15) lz4test::put_length(block, l);
            for (std::int64_t k = 0; k < l; ++k) block.push_back(static_cast<std::uint8_t>('a' + k % 7));
            block.push_back(static_cast<std::uint8_t>(1 + l % 13));  // overlapping and not
            block.push_back(0);
            if (L >= 15) lz4test::put_length(block, L);
            for (int b : {0x50, 1, 2, 3, 4, 5}) block.push_back(static_cast<std::uint8_t>(b));
            const auto n = static_cast<std::int32_t>(block.size());
            const std::int64_t total = l + L + 4 + 5;
            for (std::int32_t len : {n, n - 6, n - 7, 2, 3, 4}) {
                for (std::int64_t cap : {total, total + 64, total - 1, l}) {
                    const auto want = lz4test::model_decode(block.data(), len, static_cast<std::int32_t>(cap), 0);
                    Bytes out(static_cast<std::size_t>(cap) + 32, 0xEE);
                    std::int32_t consumed = len, produced = static_cast<std::int32_t>(cap);
                    ASSERT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &consumed, out.data(), 0, &produced, nullptr, 0),
                              want.status)
                        << "len " << len << " cap " << cap;
                    ASSERT_EQ(consumed, want.consumed);
                    ASSERT_EQ(produced, want.produced);
                    ASSERT_EQ(Bytes(out.begin(), out.begin() + produced), want.out);
                    for (std::size_t q = static_cast<std::size_t>(cap); q < out.size(); ++q) ASSERT_EQ(out[q], 0xEE);
                }
            }
        }
    }
}

// The same for external dictionaries, where a match may start in the
// dictionary and run on into the output.
TEST(Lz4Decode, ExternalAgreesWithByteModel) {
    qeltest::Rng rng(11);
    for (int round = 0; round < 200; ++round) {
        const std::int32_t dlen = static_cast<std::int32_t>(rng.below(80));
        Bytes dict(static_cast<std::size_t>(dlen));
        for (auto& b : dict) b = static_cast<std::uint8_t>(rng.below(4));
        // Index at, after, or (an odd but defined layout) before the
        // dictionary's end position.
        const std::int32_t pick = static_cast<std::int32_t>(rng.below(3));
        const std::int32_t index = pick == 0 ? dlen : pick == 1 ? dlen + 7 : (dlen > 3 ? dlen - 3 : 0);
        const Bytes block = lz4test::random_block(rng, 1 + rng.below(120), true, dlen + 20);
        const auto n = static_cast<std::int32_t>(block.size());
        for (std::int32_t cap : {1, 9, 13, 40, 70, 200, 600}) {
            Bytes buf(static_cast<std::size_t>(index + cap) + 32, 0xEE);
            const auto want = lz4test::model_decode_ext(block.data(), n, buf, index, cap, dict);
            std::int32_t consumed = n, produced = cap;
            const QelStatus st = qelsDecodeLZ4Dict_8u(block.data(), &consumed, buf.data(), index, &produced,
                                                      dlen ? dict.data() : nullptr, dlen);
            ASSERT_EQ(st, want.status) << "round " << round << " cap " << cap;
            if (st >= 0) {
                ASSERT_EQ(consumed, want.consumed);
                ASSERT_EQ(produced, want.produced);
                ASSERT_EQ(Bytes(buf.begin() + index, buf.begin() + index + produced), want.out);
            }
            for (std::size_t q = static_cast<std::size_t>(index + cap); q < buf.size(); ++q) ASSERT_EQ(buf[q], 0xEE);
        }
    }
}

}  // namespace
