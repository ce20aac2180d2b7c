/*
 * Pins down the small building blocks of the library: the version record, status numbers, entry
 * point, memory helpers, CRC-32C step and CPU feature query. Most tests compare against fixed
 * values, so a change to a public constant or to argument checking fails here. The helper tests
 * place sentinel values next to the target range to catch writes outside it. The two forms of the
 * CRC step are checked against a worked value and then against each other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "core/crc32c_step.h"
#include "core/entry.h"
#include "core/helpers.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using namespace qel::core;

TEST(Version, RecordIsExactAndStable) {
    const QelLibraryVersion* v = qeldcGetLibVersion();
    // Compares pointers, not contents: repeated calls must return the same record.
    ASSERT_EQ(v, qeldcGetLibVersion());
    EXPECT_EQ(v->major, 2022);
    EXPECT_EQ(v->minor, 0);
    EXPECT_EQ(v->update, 0);
    EXPECT_EQ(v->revision, 0x131E93B0);
    // Four bytes are compared so that the zero padding after the name is checked too, which a
    // string comparison would ignore.
    EXPECT_EQ(0, std::memcmp(v->targetCpu, "m7\0\0", 4));
    EXPECT_STREQ(v->name, "qelDC SSE4.2 (m7)");
    EXPECT_STREQ(v->version, "2022.0.0 (r0x131e93b0)");
    EXPECT_STREQ(v->buildDate, "Sep  4 2024");
}

TEST(Status, ValuesMatchTheTable) {
    const std::pair<int, int> table[] = {
        {qelStatusOk, 0},           {qelStatusDstLimitReached, 48}, {qelStatusSortLimitExceeded, 47},
        {qelStatusDstSizeShort, 33}, {qelStatusSrcSizeShort, 32},    {qelStatusFailure, -1},
        {qelStatusError, -2},        {qelStatusStreamExhausted, -4}, {qelStatusBadArgument, -5},
        {qelStatusSizeError, -6},    {qelStatusNullPointer, -8},     {qelStatusStateMismatch, -13},
        {qelStatusOutOfRange, -16},  {qelStatusDataError, -200},     {qelStatusBrokenStream, -214},
    };
    for (auto [have, want] : table) EXPECT_EQ(have, want);
    // Callers may store or pass the status as a 32-bit integer, so its width is fixed at compile
    // time.
    static_assert(sizeof(QelStatus) == 4);
}

TEST(EntryPoint, ReportsSuccessForEveryReason) {
    for (auto r : {LoadReason::process_attach, LoadReason::process_detach, LoadReason::thread_attach,
                   LoadReason::thread_detach})
        EXPECT_EQ(library_entry(r), qelStatusOk);
}

// A null pointer is reported ahead of a bad length, as the call with a null destination and length
// 0 shows. Rejected calls must leave the destination untouched.
TEST(Helpers, CheckedCopy) {
    std::uint8_t src[40], dst[40];
    for (int i = 0; i < 40; ++i) src[i] = static_cast<std::uint8_t>(i + 1);
    std::memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(copy_bytes_checked(src, dst, 0), qelStatusSizeError);
    EXPECT_EQ(copy_bytes_checked(src, nullptr, 0), qelStatusNullPointer);
    EXPECT_EQ(copy_bytes_checked(nullptr, dst, 5), qelStatusNullPointer);
    EXPECT_EQ(copy_bytes_checked(src, dst, -3), qelStatusSizeError);
    for (std::uint8_t b : dst) EXPECT_EQ(b, 0xEE);
    // The source holds 1 to 40, never 0xEE, so byte 37 still being 0xEE proves that the copy
    // stopped in time.
    EXPECT_EQ(copy_bytes_checked(src, dst, 37), qelStatusOk);
    EXPECT_EQ(0, std::memcmp(src, dst, 37));
    EXPECT_EQ(dst[37], 0xEE);
}

TEST(Helpers, CopyAndFillEveryCountAroundPieceSizes) {
    // Two bytes more than the longest copy: one guard in front and one behind, so at n = 300 the
    // rear guard is dst[301].
    std::vector<std::uint8_t> src(300), dst(302);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (int n = 1; n <= 300; ++n) {
        std::fill(dst.begin(), dst.end(), 0xAA);
        // Both helpers return the destination pointer they were given.
        EXPECT_EQ(copy_bytes(src.data(), dst.data() + 1, n), dst.data() + 1);
        EXPECT_EQ(dst[0], 0xAA);
        EXPECT_EQ(0, std::memcmp(src.data(), dst.data() + 1, n));
        EXPECT_EQ(dst[n + 1], 0xAA);
        EXPECT_EQ(zero_bytes(dst.data() + 1, n), dst.data() + 1);
        for (int i = 1; i <= n; ++i) ASSERT_EQ(dst[i], 0);
        EXPECT_EQ(dst[n + 1], 0xAA);
    }
}

TEST(Helpers, WordZeroFills) {
    // Counts are in words, not bytes: 4096 clears all but the last of these 4097 elements, which
    // serves as the guard.
    std::vector<std::uint32_t> w32(4097, 0xFFFFFFFFu);
    EXPECT_EQ(zero_words32(nullptr, 4), qelStatusNullPointer);
    EXPECT_EQ(zero_words32(w32.data(), 0), qelStatusSizeError);
    EXPECT_EQ(w32[0], 0xFFFFFFFFu);
    EXPECT_EQ(zero_words32(w32.data(), 4096), qelStatusOk);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(w32[i], 0u);
    EXPECT_EQ(w32[4096], 0xFFFFFFFFu);

    std::vector<std::uint16_t> w16(9, 0xFFFF);
    // Both arguments are bad here, and the null pointer wins over the size.
    EXPECT_EQ(zero_words16(nullptr, 0), qelStatusNullPointer);
    EXPECT_EQ(zero_words16(w16.data(), -1), qelStatusSizeError);
    EXPECT_EQ(zero_words16(w16.data(), 8), qelStatusOk);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w16[i], 0);
    EXPECT_EQ(w16[8], 0xFFFF);
}

// Only values above the limit change: with limit 7, 9 and 2147483647 become 7, while 7 and -3
// stay. The comparison is signed, otherwise -3 would be lowered as well.
TEST(Helpers, ClampFromAbove) {
    std::int32_t v[] = {9, 7, -3, 2147483647};
    EXPECT_EQ(clamp_above(nullptr, 4, 7), qelStatusNullPointer);
    EXPECT_EQ(clamp_above(v, 0, 7), qelStatusSizeError);
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(clamp_above(v, 4, 7), qelStatusOk);
    const std::int32_t want[] = {7, 7, -3, 7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], want[i]);
}

TEST(Crc32cStep, WorkedExample) {
    // Register started at byte e, then fed a, b, c, d.
    const std::uint32_t word = 'a' | ('b' << 8) | ('c' << 16) | (static_cast<std::uint32_t>('d') << 24);
    // The first character sits in the lowest byte, so the word is 0x64636261 and is consumed in
    // the order a, b, c, d.
    EXPECT_EQ(crc32c_step(static_cast<std::uint32_t>('e'), word), 0x004B91D1u);
    EXPECT_EQ(crc32c_step_portable(static_cast<std::uint32_t>('e'), word), 0x004B91D1u);
    // The low 12 bits of the result are 0x1D1 = 465 and the low 13 bits are 0x11D1 = 4561.
    EXPECT_EQ(0x004B91D1u & 0xFFF, 465u);
    EXPECT_EQ(0x004B91D1u & 0x1FFF, 4561u);
    // Also requires the portable form to stay usable in constant expressions.
    static_assert(crc32c_step_portable('e', 'a' | ('b' << 8) | ('c' << 16) | (0x64u << 24)) == 0x004B91D1u);
}

TEST(Crc32cStep, BothFormsAgreeOnRandomWords) {
    // The fixed seed makes a failing pair reproducible.
    qeltest::Rng rng(42);
    for (int i = 0; i < 200000; ++i) {
        const auto reg = static_cast<std::uint32_t>(rng.next());
        const auto word = static_cast<std::uint32_t>(rng.next());
        ASSERT_EQ(crc32c_step(reg, word), crc32c_step_portable(reg, word)) << reg << " " << word;
    }
}

TEST(Features, QueryReflectsTheBuildBaseline) {
    // The library is built for SSE4.2 and PCLMUL, so a machine running the
    // tests must report both.
    EXPECT_NE(get_feature(kFeatureSse42), 0u);
    EXPECT_NE(get_feature(kFeaturePclmul), 0u);
    EXPECT_NE(get_feature(kFeatureSse42 | kFeaturePclmul), 0u);
    EXPECT_EQ(get_feature(kFeatureSse42), get_feature(kFeatureSse42));
}

}  // namespace
