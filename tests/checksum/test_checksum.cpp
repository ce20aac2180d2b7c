#include <gtest/gtest.h>

#include <isa-l/crc.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "checksum/checksum_paths.h"
#include "core/cpu_features.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using namespace qel::checksum;
using qeltest::Bytes;
using qeltest::Rng;

const std::uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

bool have(std::uint64_t mask) { return qel::core::get_feature(mask) != 0; }

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(r.next());
    return b;
}

TEST(Checksum, CheckValues) {
    std::uint32_t v = 1;
    ASSERT_EQ(qelsAdler32_8u(kDigits, 9, &v), qelStatusOk);
    EXPECT_EQ(v, 0x091E01DEu);
    v = 0;
    ASSERT_EQ(qelsCRC32_8u(kDigits, 9, &v), qelStatusOk);
    EXPECT_EQ(v, 0xCBF43926u);
    v = 0xFFFFFFFF;
    ASSERT_EQ(qelsCRC32C_8u(kDigits, 9, &v), qelStatusOk);
    EXPECT_EQ(v, 0x1CF96D7Cu);
    EXPECT_EQ(~v, 0xE3069283u);
    v = 0;
    ASSERT_EQ(qelsCRC32_BZ2_8u(kDigits, 9, &v), qelStatusOk);
    EXPECT_EQ(v, 0xFC891918u);
}

TEST(Checksum, ArgumentRules) {
    std::uint32_t v = 0x12345678;
    // Adler-32: null value pointer first; null source resets, length unread.
    EXPECT_EQ(qelsAdler32_8u(nullptr, 5, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsAdler32_8u(kDigits, 5, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsAdler32_8u(nullptr, -7, &v), qelStatusOk);
    EXPECT_EQ(v, 1u);
    // Length below 1: no bytes, halves reduced.
    for (int len : {0, -1, INT32_MIN}) {
        v = 0xFFFFFFFF;
        EXPECT_EQ(qelsAdler32_8u(kDigits, len, &v), qelStatusOk);
        EXPECT_EQ(v, 0x000E000Eu);
        v = 0xFFF0FFF0;  // halves already reduced stay
        EXPECT_EQ(qelsAdler32_8u(kDigits, len, &v), qelStatusOk);
        EXPECT_EQ(v, 0xFFF0FFF0u);
    }

    using Fn = QelStatus (*)(const uint8_t*, int32_t, uint32_t*);
    for (Fn f : {Fn(qelsCRC32_8u), Fn(qelsCRC32_BZ2_8u)}) {
        v = 0xABCD;
        EXPECT_EQ(f(nullptr, 0, &v), qelStatusNullPointer);
        EXPECT_EQ(f(kDigits, 0, nullptr), qelStatusNullPointer);
        EXPECT_EQ(f(kDigits, 0, &v), qelStatusSizeError);
        EXPECT_EQ(f(kDigits, -3, &v), qelStatusSizeError);
        EXPECT_EQ(v, 0xABCDu);
    }
    v = 0xABCD;
    EXPECT_EQ(qelsCRC32C_8u(nullptr, 0, &v), qelStatusNullPointer);
    EXPECT_EQ(qelsCRC32C_8u(kDigits, 1, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsCRC32C_8u(kDigits, 0, &v), qelStatusSizeError);
    EXPECT_EQ(v, 0xABCDu);
}

// Adler-32 with unreduced incoming halves must still give the exact sums;
// all-0xFF bytes fill the vector lanes as far as they go (whole 8 KiB runs
// of the 32-byte path included, and the one-pass short inputs up to 4 KiB
// with their masked last bytes, one step or more, whose 16-bit word sums
// wrap).
TEST(Checksum, AdlerUnreducedStart) {
    const Bytes data(20000, 0xFF);
    for (std::size_t n : {1u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 191u, 4031u, 4095u, 4096u, 5535u, 5536u,
                          5537u, 8191u, 8192u, 8256u, 11072u, 16384u, 20000u}) {
        const std::uint32_t want = adler32_scalar(0xFFFFFFFF, data.data(), n);
        std::uint64_t s1 = 0xFFFF, s2 = 0xFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            s1 += 0xFF;
            s2 += s1;
        }
        EXPECT_EQ(want, ((s2 % 65521) << 16 | (s1 % 65521))) << n;
        EXPECT_EQ(adler32_sse(0xFFFFFFFF, data.data(), n), want) << n;
        if (have(qel::core::kFeatureAvx2)) {
            EXPECT_EQ(adler32_avx2(0xFFFFFFFF, data.data(), n), want) << n;
        }
    }
}

struct Path {
    const char* name;
    std::uint32_t (*fn)(std::uint32_t, const std::uint8_t*, std::size_t) noexcept;
    std::uint64_t needs;
};

struct Family {
    const char* name;
    std::vector<Path> paths;  // first one is the reference
};

std::vector<Family> families() {
    using namespace qel::core;
    return {
        {"adler32", {{"scalar", adler32_scalar, 0}, {"sse", adler32_sse, kFeatureSse42}, {"avx2", adler32_avx2, kFeatureAvx2}}},
        {"crc32", {{"table", crc32_table, 0}, {"pclmul", crc32_pclmul, kFeaturePclmul}}},
        {"bz2", {{"table", crc32_bz2_table, 0}, {"pclmul", crc32_bz2_pclmul, kFeaturePclmul}}},
        {"crc32c",
         {{"table", crc32c_table, 0}, {"sse42", crc32c_sse42, kFeatureSse42}, {"pclmul", crc32c_pclmul, kFeatureSse42 | kFeaturePclmul}}},
    };
}

// Every path against the reference for every length 1..5000 and alignment
// 0..15, from a start value that is not the usual one.
TEST(Checksum, AllPathsAgreeEveryLengthAndAlignment) {
    const Bytes data = random_bytes(5000 + 16, 7);
    for (const Family& f : families()) {
        for (std::size_t pi = 1; pi < f.paths.size(); ++pi) {
            const Path& p = f.paths[pi];
            if (!have(p.needs)) continue;
            int failures = 0;
            for (std::size_t align = 0; align < 16 && failures < 5; ++align)
                for (std::size_t n = 1; n <= 5000 && failures < 5; ++n) {
                    const std::uint8_t* s = data.data() + align;
                    const std::uint32_t start = 0x1234567u * static_cast<std::uint32_t>(n) + 1;
                    const std::uint32_t seed = f.name[0] == 'a' ? start % 65521 : start;
                    const std::uint32_t want = f.paths[0].fn(seed, s, n);
                    const std::uint32_t got = p.fn(seed, s, n);
                    if (got != want) {
                        ADD_FAILURE() << f.name << "/" << p.name << " n=" << n << " align=" << align;
                        ++failures;
                    }
                }
        }
    }
}

// Inputs alone in an allocation of their exact size, so that the sanitizer
// build reports any read past either end (the short paths read their last
// bytes as a whole vector ending the input).
TEST(Checksum, AllPathsStayInsideExactBuffers) {
    const Bytes data = random_bytes(4100, 23);
    std::vector<std::size_t> sizes = {4031, 4095, 4096, 4097};
    for (std::size_t n = 1; n <= 320; ++n) sizes.push_back(n);
    for (std::size_t n : sizes) {
        const Bytes exact(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        for (const Family& f : families()) {
            const std::uint32_t want = f.paths[0].fn(1, exact.data(), n);
            for (const Path& p : f.paths) {
                if (!have(p.needs)) continue;
                EXPECT_EQ(p.fn(1, exact.data(), n), want) << f.name << "/" << p.name << " n=" << n;
            }
        }
    }
}

// Long inputs cross the 3 KiB stream blocks and the Adler-32 runs.
TEST(Checksum, AllPathsAgreeLong) {
    const Bytes data = random_bytes(1 << 20, 9);
    for (std::size_t n : {3071u, 3072u, 3073u, 9216u + 24u * 37u + 5u, 65536u, 100003u, 1u << 20}) {
        for (const Family& f : families()) {
            const std::uint32_t want = f.paths[0].fn(1, data.data(), n);
            for (const Path& p : f.paths) {
                if (!have(p.needs)) continue;
                EXPECT_EQ(p.fn(1, data.data(), n), want) << f.name << "/" << p.name << " n=" << n;
            }
        }
    }
}

// Any split into consecutive calls of the exported functions equals one call.
TEST(Checksum, SplitsEqualOneCall) {
    const Bytes data = random_bytes(20000, 11);
    Rng r(5);
    std::uint32_t whole[4] = {1, 0, 0xFFFFFFFF, 0};
    qelsAdler32_8u(data.data(), 20000, &whole[0]);
    qelsCRC32_8u(data.data(), 20000, &whole[1]);
    qelsCRC32C_8u(data.data(), 20000, &whole[2]);
    qelsCRC32_BZ2_8u(data.data(), 20000, &whole[3]);
    for (int trial = 0; trial < 200; ++trial) {
        std::uint32_t v[4] = {1, 0, 0xFFFFFFFF, 0};
        std::size_t pos = 0;
        while (pos < data.size()) {
            const std::uint32_t cap = trial % 3 == 0 ? 20 : trial % 3 == 1 ? 300 : 7000;
            const std::size_t n = std::min<std::size_t>(1 + r.below(cap), data.size() - pos);
            const std::uint8_t* s = data.data() + pos;
            const int32_t len = static_cast<int32_t>(n);
            ASSERT_EQ(qelsAdler32_8u(s, len, &v[0]), qelStatusOk);
            ASSERT_EQ(qelsCRC32_8u(s, len, &v[1]), qelStatusOk);
            ASSERT_EQ(qelsCRC32C_8u(s, static_cast<uint32_t>(n), &v[2]), qelStatusOk);
            ASSERT_EQ(qelsCRC32_BZ2_8u(s, len, &v[3]), qelStatusOk);
            pos += n;
        }
        for (int i = 0; i < 4; ++i) ASSERT_EQ(v[i], whole[i]) << "checksum " << i << " trial " << trial;
    }
}

// Every path, fed a buffer in random pieces at every alignment, ends where
// one call does.
TEST(Checksum, EveryPathSplitsEqualOneCall) {
    const Bytes data = random_bytes(12000, 21);
    Rng r(8);
    for (const Family& f : families()) {
        const std::uint32_t whole = f.paths[0].fn(1, data.data(), data.size());
        for (const Path& p : f.paths) {
            if (!have(p.needs)) continue;
            for (int trial = 0; trial < 60; ++trial) {
                const std::uint32_t cap = trial % 3 == 0 ? 40 : trial % 3 == 1 ? 700 : 6000;
                std::uint32_t v = 1;
                for (std::size_t pos = 0; pos < data.size();) {
                    const std::size_t n = std::min<std::size_t>(1 + r.below(cap), data.size() - pos);
                    v = p.fn(v, data.data() + pos, n);
                    pos += n;
                }
                ASSERT_EQ(v, whole) << f.name << "/" << p.name << " trial " << trial;
            }
        }
    }
}

// Equality with independent implementations on random data of many sizes.
TEST(Checksum, MatchesPeers) {
    Rng r(3);
    std::vector<std::size_t> sizes = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 129, 255, 256, 1000,
                                      1023, 1024, 3072, 4096, 5552, 65536, 1 << 20, (1 << 20) + 13};
    for (int i = 0; i < 40; ++i) sizes.push_back(1 + r.below(200000));
    const Bytes data = random_bytes((1 << 20) + 64, 13);
    for (std::size_t n : sizes) {
        const std::uint8_t* s = data.data() + (n % 13);
        const int32_t len = static_cast<int32_t>(n);
        std::uint32_t a = 1, c = 0, cc = 0xFFFFFFFF;
        qelsAdler32_8u(s, len, &a);
        qelsCRC32_8u(s, len, &c);
        qelsCRC32C_8u(s, static_cast<uint32_t>(n), &cc);
        EXPECT_EQ(a, adler32(1, s, static_cast<uInt>(n))) << n;
        EXPECT_EQ(c, crc32(0, s, static_cast<uInt>(n))) << n;
        // ISA-L's crc32_iscsi works on the raw register as ours does.
        EXPECT_EQ(cc, crc32_iscsi(const_cast<unsigned char*>(s), static_cast<int>(n), 0xFFFFFFFF)) << n;
        // Continuing a running value.
        std::uint32_t a2 = a, c2 = c;
        qelsAdler32_8u(s, len, &a2);
        qelsCRC32_8u(s, len, &c2);
        EXPECT_EQ(a2, adler32(a, s, static_cast<uInt>(n))) << n;
        EXPECT_EQ(c2, crc32(c, s, static_cast<uInt>(n))) << n;
    }
}

// The bzip2 CRC against a bit-at-a-time model of its definition.
TEST(Checksum, Bz2MatchesBitModel) {
    const Bytes data = random_bytes(3000, 17);
    for (std::size_t n : {1u, 5u, 16u, 17u, 100u, 255u, 256u, 3000u}) {
        std::uint32_t reg = 0xFFFFFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            reg ^= static_cast<std::uint32_t>(data[i]) << 24;
            for (int b = 0; b < 8; ++b) reg = (reg << 1) ^ ((reg >> 31) ? 0x04C11DB7u : 0u);
        }
        std::uint32_t v = 0;
        qelsCRC32_BZ2_8u(data.data(), static_cast<int32_t>(n), &v);
        EXPECT_EQ(v, ~reg) << n;
    }
}

}  // namespace
