// Single-block encoders: worked examples, argument checks with the table
// clearing that precedes them, the capacity rules of the safe encoder, and
// the relations between the encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/crc32c_step.h"
#include "lz4/lz4_internal.h"
#include "lz4_test_util.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qeltest::Gen;

const Bytes kZeros100Block = {0x1F, 0x00, 0x01, 0x00, 0x4B, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00};

Bytes decode(const Bytes& block, std::size_t size) {
    Bytes out(size + 1);
    std::int32_t cap = static_cast<std::int32_t>(out.size());
    if (qelsDecodeLZ4_8u(block.data(), static_cast<std::int32_t>(block.size()), out.data(), &cap) != qelStatusOk)
        return {};
    out.resize(static_cast<std::size_t>(cap));
    return out;
}

TEST(Lz4Encode, HashOfFiveBytes) {
    const std::uint8_t s[8] = {'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    EXPECT_EQ(qel::lz4::hash5(v), 0x004B91D1u);
    EXPECT_EQ(qel::lz4::hash5(v) & 0xFFF, 465u);
    EXPECT_EQ(qel::lz4::hash5(v) & 0x1FFF, 4561u);
    EXPECT_EQ(qel::core::crc32c_step_portable('e', 0x64636261u), 0x004B91D1u);
}

TEST(Lz4Encode, WorkedExamples) {
    EXPECT_EQ(lz4test::encode(Bytes{'a', 'b', 'c'}), (Bytes{0x30, 'a', 'b', 'c'}));
    EXPECT_EQ(lz4test::encode(Bytes(100, 0)), kZeros100Block);
    EXPECT_EQ(lz4test::encode_fast(Bytes(100, 0), 2), kZeros100Block);
    // Up to 29 bytes every source is one literal run, whatever it repeats.
    for (std::size_t n : {1u, 15u, 16u, 29u}) {
        const Bytes z(n, 7);
        Bytes want = {static_cast<std::uint8_t>(n < 15 ? n << 4 : 0xF0)};
        if (n >= 15) want.push_back(static_cast<std::uint8_t>(n - 15));
        want.insert(want.end(), z.begin(), z.end());
        EXPECT_EQ(lz4test::encode(z), want) << n;
        EXPECT_EQ(lz4test::encode_fast(z, 3), want) << n;
    }
    EXPECT_EQ(lz4test::encode(Bytes(30, 0)).size(), 11u);
}

TEST(Lz4Encode, HashTableSizeAndInit) {
    std::int32_t size = 0;
    EXPECT_EQ(qelsEncodeLZ4HashTableGetSize_8u(nullptr), qelStatusNullPointer);
    ASSERT_EQ(qelsEncodeLZ4HashTableGetSize_8u(&size), qelStatusOk);
    EXPECT_EQ(size, 16384);
    Bytes t(16385, 0xAB);
    EXPECT_EQ(qelsEncodeLZ4HashTableInit_8u(nullptr, 5), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4HashTableInit_8u(t.data(), 0), qelStatusSizeError);
    EXPECT_EQ(t[0], 0xAB);
    ASSERT_EQ(qelsEncodeLZ4HashTableInit_8u(t.data(), 65535), qelStatusOk);
    EXPECT_EQ(t[8191], 0);
    EXPECT_EQ(t[8192], 0xAB);
    ASSERT_EQ(qelsEncodeLZ4HashTableInit_8u(t.data(), 65536), qelStatusOk);
    EXPECT_EQ(t[16383], 0);
    EXPECT_EQ(t[16384], 0xAB);
}

// Checks in order, and how much of the table is cleared before each.
TEST(Lz4Encode, ArgumentChecksAndTableClearing) {
    const Bytes src(100, 1);
    Bytes dst(200), t(16384, 0xAB);
    std::int32_t len = 0;
    auto cleared = [&](std::size_t bytes) {
        for (std::size_t k = 0; k < t.size(); ++k)
            if (t[k] != (k < bytes ? 0 : 0xAB)) return false;
        return true;
    };
    auto reset = [&] { std::fill(t.begin(), t.end(), 0xAB); };

    EXPECT_EQ(qelsEncodeLZ4_8u(src.data(), 0, dst.data(), &len, t.data()), qelStatusSizeError);
    EXPECT_TRUE(cleared(8192));
    reset();
    EXPECT_EQ(qelsEncodeLZ4_8u(nullptr, 70000, dst.data(), &len, t.data()), qelStatusNullPointer);
    EXPECT_TRUE(cleared(16384));
    reset();
    EXPECT_EQ(qelsEncodeLZ4_8u(src.data(), 100, dst.data(), nullptr, t.data()), qelStatusNullPointer);
    EXPECT_TRUE(cleared(8192));
    EXPECT_EQ(qelsEncodeLZ4_8u(src.data(), 100, dst.data(), &len, nullptr), qelStatusNullPointer);

    // Safe: the source-length pointer is checked before the table is touched.
    reset();
    std::int32_t n = 100, cap = 0;
    EXPECT_EQ(qelsEncodeLZ4Safe_8u(src.data(), nullptr, dst.data(), &cap, t.data()), qelStatusNullPointer);
    EXPECT_TRUE(cleared(0));
    EXPECT_EQ(qelsEncodeLZ4Safe_8u(src.data(), &n, dst.data(), &cap, t.data()), qelStatusSizeError);
    EXPECT_TRUE(cleared(8192));
    n = 0;
    cap = 10;
    EXPECT_EQ(qelsEncodeLZ4Safe_8u(src.data(), &n, dst.data(), &cap, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4Safe_8u(nullptr, &n, dst.data(), &cap, t.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4Safe_8u(src.data(), &n, dst.data(), &cap, t.data()), qelStatusSizeError);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cap, 10);

    // Fast: checks first, then the table (8192 16-bit words for small sources).
    reset();
    EXPECT_EQ(qelsEncodeLZ4Fast_8u(src.data(), 100, dst.data(), &len, t.data(), 0), qelStatusOutOfRange);
    EXPECT_EQ(qelsEncodeLZ4Fast_8u(src.data(), 100, dst.data(), &len, t.data(), -1), qelStatusOutOfRange);
    EXPECT_EQ(qelsEncodeLZ4Fast_8u(src.data(), 0, dst.data(), &len, t.data(), 0), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZ4Fast_8u(nullptr, 100, dst.data(), &len, t.data(), 2), qelStatusNullPointer);
    EXPECT_TRUE(cleared(0));
    // Acceleration 1 is the default encoder, clearing included.
    EXPECT_EQ(qelsEncodeLZ4Fast_8u(src.data(), 0, dst.data(), &len, t.data(), 1), qelStatusSizeError);
    EXPECT_TRUE(cleared(8192));
    reset();
    ASSERT_EQ(qelsEncodeLZ4Fast_8u(src.data(), 100, dst.data(), &len, t.data(), 2), qelStatusOk);
    for (std::size_t k = 0; k < t.size(); ++k) ASSERT_NE(t[k] == 0xAB, k < 16384);
}

struct SafeCase {
    std::int32_t capacity;
    QelStatus status;
    std::int32_t covered;
    Bytes block;
};

TEST(Lz4Encode, SafeCapacityRules) {
    const Bytes zeros(100, 0);
    const SafeCase cases[] = {
        {1, qelStatusDstSizeShort, 0, {0x00}},
        {10, qelStatusDstSizeShort, 9, {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {11, qelStatusOk, 100, kZeros100Block},
        {500, qelStatusOk, 100, kZeros100Block},
    };
    for (const auto& c : cases) {
        Bytes dst(static_cast<std::size_t>(c.capacity) + 16, 0xEE), t(16384);
        std::int32_t n = 100, cap = c.capacity;
        EXPECT_EQ(qelsEncodeLZ4Safe_8u(zeros.data(), &n, dst.data(), &cap, t.data()), c.status) << c.capacity;
        EXPECT_EQ(n, c.covered);
        ASSERT_EQ(cap, static_cast<std::int32_t>(c.block.size()));
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + cap), c.block);
        for (std::size_t k = static_cast<std::size_t>(c.capacity); k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE);
    }
}

// Every capacity from 1 up to the full block: the safe encoder writes a
// complete block of the prefix it reports, within the capacity, keeping the
// end rules; with room for the whole block it equals the default encoder.
TEST(Lz4Encode, SafeEveryCapacity) {
    std::vector<qeltest::NamedData> inputs = qeltest::generated_set(3000, 5);
    for (auto& d : qeltest::generated_set(70000, 6))
        if (d.name.find("text") != std::string::npos || d.name.find("runs") != std::string::npos)
            inputs.push_back(d);
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        const Bytes full = lz4test::encode(in.data);
        const auto n = static_cast<std::int32_t>(in.data.size());
        std::vector<std::int32_t> caps;
        const auto fsz = static_cast<std::int32_t>(full.size());
        for (std::int32_t c = 1; c <= 80; ++c) caps.push_back(c);
        for (std::int32_t c = 81; c < fsz + 20; c += 1 + c / 8) caps.push_back(c);
        for (std::int32_t c = fsz - 10; c <= fsz + 2; ++c)
            if (c > 0) caps.push_back(c);
        Bytes t(16384);
        for (std::int32_t cap : caps) {
            Bytes dst(static_cast<std::size_t>(cap) + 16, 0xEE);
            std::int32_t covered = n, written = cap;
            const QelStatus st = qelsEncodeLZ4Safe_8u(in.data.data(), &covered, dst.data(), &written, t.data());
            ASSERT_TRUE(st == qelStatusOk || st == qelStatusDstSizeShort);
            ASSERT_EQ(st == qelStatusOk, covered == n) << cap;
            ASSERT_LE(written, cap);
            for (std::size_t k = static_cast<std::size_t>(cap); k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE) << cap;
            dst.resize(static_cast<std::size_t>(written));
            if (cap >= fsz) {
                ASSERT_EQ(dst, full) << cap;
            }
            lz4test::expect_block_rules(dst, static_cast<std::size_t>(covered));
            ASSERT_EQ(decode(dst, static_cast<std::size_t>(covered)),
                      Bytes(in.data.begin(), in.data.begin() + covered))
                << cap;
        }
    }
}

// The mend of the capacity rules: a shortened opening sequence whose match
// would start fewer than 12 bytes before the end of the covered prefix is
// dropped, the block ending in literals instead. A text starting with line
// breaks has its opening match at position 2; capacity 11 would otherwise
// cover 13 bytes with that match 11 bytes before the end.
TEST(Lz4Encode, SafeShortenedOpeningKeepsEndRules) {
    Bytes text = qeltest::generate(Gen::text, 70000, 3);
    const char head[] = "\r\n\r\n\r\n\r\n          ALICE'S";
    std::memcpy(text.data(), head, sizeof head - 1);
    Bytes dst(32, 0xEE), t(16384);
    std::int32_t n = 70000, cap = 11;
    ASSERT_EQ(qelsEncodeLZ4Safe_8u(text.data(), &n, dst.data(), &cap, t.data()), qelStatusDstSizeShort);
    EXPECT_EQ(n, 10);
    ASSERT_EQ(cap, 11);
    Bytes want(11, 0xA0);
    std::copy(text.begin(), text.begin() + 10, want.begin() + 1);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 11), want);
    // Around that capacity every block keeps the end rules.
    for (std::int32_t c = 11; c <= 24; ++c) {
        Bytes d(static_cast<std::size_t>(c));
        std::int32_t m = 70000, w = c;
        qelsEncodeLZ4Safe_8u(text.data(), &m, d.data(), &w, t.data());
        d.resize(static_cast<std::size_t>(w));
        lz4test::expect_block_rules(d, static_cast<std::size_t>(m));
    }
}

TEST(Lz4Encode, FastAccelerationOneIsDefault) {
    for (std::size_t size : {100u, 5000u, 65535u, 65536u, 200000u}) {
        for (const auto& in : qeltest::generated_set(size, 9)) {
            EXPECT_EQ(lz4test::encode_fast(in.data, 1), lz4test::encode(in.data)) << in.name << size;
            for (std::int32_t a : {2, 3, 8, 64, 1 << 20, 2147483647}) {
                const Bytes b = lz4test::encode_fast(in.data, a);
                lz4test::expect_block_rules(b, size);
                ASSERT_EQ(decode(b, size), in.data) << in.name << " accel " << a;
            }
        }
    }
}

// 65535 bytes use 16-bit entries and no distance test; from 65536 on the
// encoder refuses candidates more than 65535 bytes back.
TEST(Lz4Encode, DistanceLimitFromLargeTables) {
    for (std::size_t n : {65535u, 65536u, 140000u}) {
        Bytes src = qeltest::generate(Gen::random, n, 4);
        // The same 40 bytes at the start and 65535 and 65536 bytes later.
        for (int k = 0; k < 40; ++k) src[65400 + k] = src[k] = static_cast<std::uint8_t>('Q' + k % 3);
        if (n > 65600)
            for (int k = 0; k < 40; ++k) src[65537 + k] = src[k + 1];
        for (const Bytes& b : {lz4test::encode(src), lz4test::encode_fast(src, 2)}) {
            lz4test::expect_block_rules(b, n);
            ASSERT_EQ(decode(b, n), src);
            for (const auto& m : lz4test::parse_block(b)) EXPECT_LE(m.offset, 65535u);
        }
    }
}

}  // namespace
