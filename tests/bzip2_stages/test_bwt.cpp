// Forward and inverse Burrows-Wheeler transform: agreement with a plain sort
// of rotations, equal output from every sort mode, round trips, the work
// limit, and buffers used exactly as sized.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qeltest::Gen;

// The caller's buffer of exactly `size` bytes starting `skew` bytes past an
// allocation boundary, so that any access past its end is caught.
struct ExactBuffer {
    std::uint8_t* raw;
    std::uint8_t* p;
    ExactBuffer(std::size_t size, std::size_t skew) {
        raw = static_cast<std::uint8_t*>(std::malloc(size + skew));
        p = raw + skew;
        std::memset(p, 0xA5, size);
    }
    ~ExactBuffer() { std::free(raw); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
};

struct Reference {
    Bytes l;
    std::vector<std::uint32_t> sa;
};

Reference plain_bwt(const Bytes& s) {
    const std::size_t n = s.size();
    Bytes d(s);
    d.insert(d.end(), s.begin(), s.end());
    std::vector<std::uint32_t> sa(n);
    std::iota(sa.begin(), sa.end(), 0u);
    std::stable_sort(sa.begin(), sa.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(&d[a], &d[b], n) < 0; });
    Reference r;
    r.sa = sa;
    for (std::uint32_t i : sa) r.l.push_back(s[(i + n - 1) % n]);
    return r;
}

bool rotation_is_block(const Bytes& s, std::uint32_t start) {
    const std::size_t n = s.size();
    for (std::size_t k = 0; k < n; ++k)
        if (s[(start + k) % n] != s[k]) return false;
    return true;
}

std::int32_t fwd_size(std::int32_t n) {
    std::int32_t size = 0;
    EXPECT_EQ(qelsBWTFwdGetSize_8u(n, &size), qelStatusOk);
    return size;
}

Bytes inverse(const Bytes& l, std::int32_t index) {
    const auto n = static_cast<std::int32_t>(l.size());
    std::int32_t size = 0;
    EXPECT_EQ(qelsBWTInvGetSize_8u(n, &size), qelStatusOk);
    ExactBuffer buf(static_cast<std::size_t>(size), 1);
    Bytes out(l.size());
    EXPECT_EQ(qelsBWTInv_8u(l.data(), out.data(), n, index, buf.p), qelStatusOk);
    return out;
}

// Transforms by qelsBWTFwd_8u and by every selectable mode, each with a buffer
// of exactly its queried size, and checks them against the reference.
void check_block(const Bytes& s, const std::string& what, bool expect_limit = false) {
    SCOPED_TRACE(what + " n=" + std::to_string(s.size()));
    const auto n = static_cast<std::int32_t>(s.size());
    const Reference ref = plain_bwt(s);

    Bytes l(s.size());
    std::int32_t index = -1;
    {
        ExactBuffer buf(static_cast<std::size_t>(fwd_size(n)), s.size() % 61);
        ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), n, &index, buf.p), qelStatusOk);
    }
    ASSERT_EQ(l, ref.l);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, n);
    EXPECT_TRUE(rotation_is_block(s, ref.sa[static_cast<std::size_t>(index)]));
    EXPECT_EQ(inverse(l, index), s);

    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::uint32_t size = 0;
        ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, mode), qelStatusOk);
        ExactBuffer buf(size, (mode * 7 + s.size()) % 64);
        Bytes lm(s.size(), 0x5A);
        std::uint32_t im = 0xDEADBEEF;
        const QelStatus st = qelsBWTFwd_SelectSort_8u(s.data(), lm.data(), static_cast<std::uint32_t>(n), &im, buf.p,
                                                      static_cast<std::int32_t>(mode));
        if (mode == 0 && st == qelStatusSortLimitExceeded) {
            EXPECT_GE(n, 100);
            EXPECT_EQ(lm, Bytes(s.size(), 0x5A));
            EXPECT_EQ(im, 0xDEADBEEFu);
            continue;
        }
        ASSERT_EQ(st, qelStatusOk);
        if (mode == 0) {
            EXPECT_FALSE(expect_limit);
            // A block the limited sort finishes gets its index from it in
            // every entry, periodic blocks included.
            EXPECT_EQ(im, static_cast<std::uint32_t>(index));
        }
        ASSERT_EQ(lm, ref.l);
        ASSERT_LT(im, static_cast<std::uint32_t>(n));
        EXPECT_TRUE(rotation_is_block(s, ref.sa[im]));
    }
}

// qelsBWTFwd_8u against modes 1 and 2 (no work limit, prefix doubling),
// each with a buffer of exactly its queried size.
void expect_same_as_modes_1_and_2(const Bytes& s) {
    const std::size_t n = s.size();
    const auto len = static_cast<std::int32_t>(n);
    ExactBuffer buf(static_cast<std::size_t>(fwd_size(len)), n % 29);
    Bytes l(n);
    std::int32_t index = -1;
    ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), len, &index, buf.p), qelStatusOk);
    for (std::int32_t mode : {1, 2}) {
        std::uint32_t size = 0;
        ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size,
                                                     static_cast<std::uint32_t>(mode)),
                  qelStatusOk);
        ExactBuffer bm(size, 5);
        Bytes lm(n);
        std::uint32_t im = 0;
        ASSERT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), lm.data(), static_cast<std::uint32_t>(n), &im, bm.p, mode),
                  qelStatusOk);
        EXPECT_EQ(lm, l) << "mode " << mode;
        EXPECT_EQ(im, static_cast<std::uint32_t>(index)) << "mode " << mode;
    }
}

Bytes from(const std::string& t) { return Bytes(t.begin(), t.end()); }

TEST(BwtForward, WorkedExamples) {
    struct Case {
        const char* in;
        const char* l;
        std::int32_t index;
    } cases[] = {{"banana", "nnbaaa", 3}, {"aaaaba", "baaaaa", 1}, {"x", "x", 0}};
    for (const Case& c : cases) {
        const Bytes s = from(c.in);
        const auto n = static_cast<std::int32_t>(s.size());
        ExactBuffer buf(static_cast<std::size_t>(fwd_size(n)), 3);
        Bytes l(s.size());
        std::int32_t index = -1;
        ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), n, &index, buf.p), qelStatusOk);
        EXPECT_EQ(l, from(c.l)) << c.in;
        EXPECT_EQ(index, c.index) << c.in;
        EXPECT_EQ(inverse(from(c.l), c.index), s) << c.in;
    }
}

TEST(BwtForward, AgreesWithPlainSortOnEveryKind) {
    const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 11, 12, 13, 17, 31, 64, 98, 99, 100, 101, 128, 255, 256, 257,
                                 500, 999, 1024, 2047, 3001};
    const Gen kinds[] = {Gen::random, Gen::text, Gen::zeros, Gen::runs, Gen::periodic, Gen::two_symbol, Gen::sparse};
    for (std::size_t n : sizes)
        for (Gen g : kinds)
            for (std::uint32_t seed = 1; seed <= 2; ++seed)
                check_block(qeltest::generate(g, n, seed), qeltest::gen_name(g));
}

TEST(BwtForward, PeriodicAndNearPeriodicBlocks) {
    qeltest::Rng rng(7);
    for (std::size_t period : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 99u, 100u, 333u}) {
        Bytes unit(period);
        for (auto& b : unit) b = static_cast<std::uint8_t>('a' + rng.below(3));
        for (std::size_t n : {99u, 100u, 150u, 1000u, 2999u}) {
            Bytes s(n);
            for (std::size_t i = 0; i < n; ++i) s[i] = unit[i % period];
            check_block(s, "periodic " + std::to_string(period));
            s[n / 2] ^= 1;  // one flaw in the period
            check_block(s, "near-periodic " + std::to_string(period));
        }
    }
}

// Runs of equal bytes around 64 long: a position's type comes from the end of
// its run, often in a later group of 64 positions of the classification. A
// wrong type there changes the B* rotations, which shows where the doubling
// of the fallback orders them (the blocks repeat their first third).
TEST(BwtForward, RunsAcrossGroupsOfPositions) {
    static constexpr std::size_t kLengths[] = {63, 64, 65, 1, 127, 128, 129, 2, 191, 66, 3};
    qeltest::Rng rng(11);
    for (std::size_t n : {3007u, 66000u, 140000u}) {
        Bytes s;
        for (std::uint8_t c = 'a'; s.size() < n / 3;) {
            c = static_cast<std::uint8_t>('a' + (c - 'a' + 1 + rng.below(3)) % 4);  // differs from the last run
            s.insert(s.end(), kLengths[rng.below(11)], c);
        }
        s.resize(n / 3);
        while (s.size() < n) s.push_back(s[s.size() - n / 3]);
        s[n / 2] ^= 1;
        SCOPED_TRACE("n=" + std::to_string(n));
        expect_same_as_modes_1_and_2(s);
    }
}

// A power of a block that is itself nearly periodic: the period is sorted on
// its own and may need the repetitive-block sort too.
TEST(BwtForward, PowerOfNearPeriodicBlock) {
    for (std::size_t len : {150u, 301u, 640u}) {
        Bytes u(len);
        for (std::size_t i = 0; i < len; ++i) u[i] = "abc"[i % 3];
        u[len / 3] = 'd';
        for (int k : {2, 3, 5}) {
            Bytes s;
            for (int r = 0; r < k; ++r) s.insert(s.end(), u.begin(), u.end());
            check_block(s, "power " + std::to_string(k) + " of " + std::to_string(len));
        }
    }
}

TEST(BwtForward, OneRepeatedByteIsItsOwnTransform) {
    for (std::size_t n : {1u, 2u, 99u, 100u, 101u, 5000u}) {
        const Bytes s(n, 0x7E);
        check_block(s, "one byte");
        ExactBuffer buf(static_cast<std::size_t>(fwd_size(static_cast<std::int32_t>(n))), 0);
        Bytes l(n);
        std::int32_t index = -1;
        ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), static_cast<std::int32_t>(n), &index, buf.p), qelStatusOk);
        EXPECT_EQ(l, s);
        EXPECT_EQ(index, 0);
    }
}

TEST(BwtForward, RepetitiveBlockExceedsTheWorkLimitInModeZeroOnly) {
    Bytes s;
    for (int i = 0; i < 5000; ++i) s.insert(s.end(), {'a', 'b'});
    Bytes expect(10000, 'a');
    std::fill(expect.begin(), expect.begin() + 5000, 'b');
    check_block(s, "ab x 5000", true);
    std::uint32_t size = 0;
    ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(10000, &size, 0), qelStatusOk);
    ExactBuffer buf(size, 0);
    Bytes l(s.size(), 1);
    std::uint32_t index = 77;
    EXPECT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l.data(), 10000, &index, buf.p, 0), qelStatusSortLimitExceeded);
    EXPECT_EQ(l, Bytes(s.size(), 1));
    EXPECT_EQ(index, 77u);
    std::int32_t idx = 0;
    ExactBuffer buf2(static_cast<std::size_t>(fwd_size(10000)), 5);
    ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), 10000, &idx, buf2.p), qelStatusOk);
    EXPECT_EQ(l, expect);
    EXPECT_EQ(inverse(l, idx), s);
}

TEST(BwtForward, OrdinaryDataStaysWithinTheWorkLimit) {
    for (Gen g : {Gen::random, Gen::text}) {
        for (std::size_t n : {100u, 5000u, 99899u, 99900u, 200000u}) {
            const Bytes s = qeltest::generate(g, n, 3);
            std::uint32_t size = 0;
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, 0), qelStatusOk);
            ExactBuffer buf(size, 9);
            Bytes l0(n), l2(n);
            std::uint32_t i0 = 0, i2 = 0;
            ASSERT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l0.data(), static_cast<std::uint32_t>(n), &i0, buf.p, 0),
                      qelStatusOk)
                << qeltest::gen_name(g) << " " << n;
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, 2), qelStatusOk);
            ExactBuffer buf2(size, 13);
            ASSERT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l2.data(), static_cast<std::uint32_t>(n), &i2, buf2.p, 2),
                      qelStatusOk);
            EXPECT_EQ(l0, l2);
            EXPECT_EQ(i0, i2);
            EXPECT_EQ(inverse(l0, static_cast<std::int32_t>(i0)), s);
        }
    }
}

// Large real blocks: the induced sort and prefix doubling are independent
// algorithms; they must agree and invert.
TEST(BwtForward, RealFilesAllModesAgreeAndInvert) {
    for (const auto& f : qeltest::real_files(900000)) {
        if (f.data.size() < 100) continue;
        SCOPED_TRACE(f.name);
        const auto n = static_cast<std::uint32_t>(f.data.size());
        Bytes ref;
        std::uint32_t ref_index = 0;
        for (std::int32_t mode : {3, 2, 0}) {
            std::uint32_t size = 0;
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(n, &size, static_cast<std::uint32_t>(mode)), qelStatusOk);
            ExactBuffer buf(size, 0);
            Bytes l(n);
            std::uint32_t index = 0;
            const QelStatus st = qelsBWTFwd_SelectSort_8u(f.data.data(), l.data(), n, &index, buf.p, mode);
            if (mode == 0 && st == qelStatusSortLimitExceeded) continue;
            ASSERT_EQ(st, qelStatusOk) << "mode " << mode;
            if (ref.empty()) {
                ref = l;
                ref_index = index;
                EXPECT_EQ(inverse(l, static_cast<std::int32_t>(index)), f.data);
            } else {
                EXPECT_EQ(l, ref) << "mode " << mode;
                EXPECT_EQ(inverse(l, static_cast<std::int32_t>(index)), f.data) << "mode " << mode;
            }
        }
        (void)ref_index;
    }
}

// Long repeats: exact copies (the block is a power of its period) and
// copies at long distance that are not.
TEST(BwtForward, LongRepeatsAgreeAcrossModes) {
    const Bytes t = qeltest::generate(Gen::text, 70000, 8);
    std::vector<Bytes> blocks;
    for (std::size_t period : {150u, 20000u, 70000u}) {
        Bytes s;
        for (int k = 0; k < 3; ++k) s.insert(s.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(period));
        blocks.push_back(s);
        s.resize(s.size() - 7);  // no longer a power of its period
        blocks.push_back(s);
    }
    for (const Bytes& s : blocks) {
        const auto n = static_cast<std::uint32_t>(s.size());
        Bytes ref;
        for (std::int32_t mode : {2, 3, 0}) {
            std::uint32_t size = 0;
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(n, &size, static_cast<std::uint32_t>(mode)), qelStatusOk);
            ExactBuffer buf(size, static_cast<std::size_t>(mode) + 1);
            Bytes l(n);
            std::uint32_t index = 0;
            const QelStatus st = qelsBWTFwd_SelectSort_8u(s.data(), l.data(), n, &index, buf.p, mode);
            if (mode == 0 && st == qelStatusSortLimitExceeded) continue;
            ASSERT_EQ(st, qelStatusOk);
            if (ref.empty()) ref = l;
            EXPECT_EQ(l, ref) << n << " mode " << mode;
            EXPECT_EQ(inverse(l, static_cast<std::int32_t>(index)), s) << n << " mode " << mode;
        }
    }
}

// A block that exceeds the work limit in a bucket in the middle of the
// sort order: the fallback keeps the buckets sorted before it and orders
// the rest itself. Ordinary text first, then a repeated pattern of high
// bytes, then random bytes above the pattern (buckets sorted after it).
TEST(BwtForward, WorkLimitExceededInAMiddleBucket) {
    for (std::size_t text_len : {62000u, 100000u}) {
        Bytes s = qeltest::generate(Gen::text, text_len, 11);
        for (int k = 0; k < 1000; ++k) s.insert(s.end(), {0xE0, 0xE3, 0xE1});
        qeltest::Rng rng(5);
        for (int k = 0; k < 2000; ++k) s.push_back(static_cast<std::uint8_t>(0xE4 + rng.next() % 28));
        check_block(s, "text, pattern, tail", true);
    }
}

// Large blocks over the work limit, sized around the point where the
// fallback has room to finish the B* order on its own (for the text copies
// just past 100000 bytes) and where the limited sort stops giving up sooner
// for it (65536 B* rotations, near 197000 bytes of text): nearly periodic ramps
// and runs (B* positions far apart, so groups are first split by comparing
// bytes) and text copied at a long distance. The pure doubling sort of
// mode 2 is the independent reference.
TEST(BwtForward, LargeBlocksOverTheLimitAgreeWithPrefixDoubling) {
    const Bytes text = qeltest::generate(Gen::text, 400000, 21);
    qeltest::Rng rng(17);
    for (std::size_t n : {66000u, 90000u, 100000u, 140000u, 196000u, 198000u, 300000u}) {
        for (int kind = 0; kind < 4; ++kind) {
            Bytes s(n);
            const std::size_t period = 150 + rng.below(300);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t ph = i % period;
                switch (kind) {
                    case 0: s[i] = static_cast<std::uint8_t>(ph * 255 / period); break;
                    case 1: s[i] = static_cast<std::uint8_t>(255 - ph * 255 / period); break;
                    case 2: s[i] = static_cast<std::uint8_t>('a' + (ph / 37) % 3); break;
                    default: s[i] = i < n / 3 ? text[i] : s[i - n / 3]; break;
                }
            }
            for (int e = 0; e < 3; ++e) s[rng.below(static_cast<std::uint32_t>(n))] ^= 0x21;
            SCOPED_TRACE("kind " + std::to_string(kind) + " n=" + std::to_string(n));
            const auto len = static_cast<std::int32_t>(n);
            ExactBuffer buf(static_cast<std::size_t>(fwd_size(len)), n % 37);
            Bytes l(n);
            std::int32_t index = -1;
            ASSERT_EQ(qelsBWTFwd_8u(s.data(), l.data(), len, &index, buf.p), qelStatusOk);
            std::uint32_t size = 0;
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, 2), qelStatusOk);
            ExactBuffer buf2(size, 3);
            Bytes l2(n);
            std::uint32_t i2 = 0;
            ASSERT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l2.data(), static_cast<std::uint32_t>(n), &i2, buf2.p, 2),
                      qelStatusOk);
            EXPECT_EQ(l, l2);
            EXPECT_EQ(static_cast<std::uint32_t>(index), i2);
            ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, 0), qelStatusOk);
            ExactBuffer buf0(size, 0);
            Bytes l0(n, 0x5A);
            std::uint32_t i0 = 0;
            EXPECT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l0.data(), static_cast<std::uint32_t>(n), &i0, buf0.p, 0),
                      qelStatusSortLimitExceeded);
        }
    }
}

// Text strewn with copies of a few phrases longer than the first sort key
// reaches, so that many buckets hold runs of rotations ordered only by a
// later comparison, within the work limit or past it; sizes around where
// the buffer of qelsBWTFwd_8u leaves room behind its arrays. Modes 1 and 2
// (no work limit, prefix doubling) are the references.
TEST(BwtForward, SharedPhrasesAgreeWithTheOtherSorts) {
    const Bytes text = qeltest::generate(Gen::text, 300000, 31);
    qeltest::Rng rng(23);
    std::vector<Bytes> phrases;
    for (int k = 0; k < 6; ++k) {
        const std::size_t at = rng.below(100000), len = 33 + rng.below(90);
        phrases.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                             text.begin() + static_cast<std::ptrdiff_t>(at + len));
    }
    for (std::size_t n : {5000u, 43690u, 43720u, 70000u, 250000u}) {
        for (std::size_t gap : {40u, 400u}) {
            Bytes s;
            for (std::size_t i = 0; s.size() < n; ++i) {
                const Bytes& ph = phrases[rng.below(static_cast<std::uint32_t>(phrases.size()))];
                s.insert(s.end(), ph.begin(), ph.end());
                const std::size_t at = rng.below(static_cast<std::uint32_t>(text.size() - gap));
                s.insert(s.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(at + rng.below(static_cast<std::uint32_t>(gap))));
            }
            s.resize(n);
            SCOPED_TRACE("gap " + std::to_string(gap) + " n=" + std::to_string(n));
            expect_same_as_modes_1_and_2(s);
        }
    }
}

// Groups of 2 to 66 copies of a phrase, the copies of a group differing
// only at one byte, at every offset of the phrase: bucket ranges of up to
// 16 rotations finished by comparing the words after the first key, and
// larger ones split by partitions, with ties on every word of the first 32
// bytes. Followed by ordinary text, or by a repeated piece with a few edits
// that takes the block past the work limit.
TEST(BwtForward, PrefixTiesAtEveryOffsetAgreeWithTheOtherSorts) {
    const Bytes text = qeltest::generate(Gen::text, 200000, 41);
    qeltest::Rng rng(43);
    const Bytes phrase(text.begin() + 1000, text.begin() + 1040);
    Bytes head;
    for (std::uint32_t copies : {2u, 16u, 17u, 66u})
        for (std::size_t at = 1; at < 36; ++at)
            for (std::uint32_t c = 0; c < copies; ++c) {
                Bytes ph(phrase);
                ph[at] = static_cast<std::uint8_t>(128 + c);
                head.insert(head.end(), ph.begin(), ph.end());
                const std::size_t from = rng.below(static_cast<std::uint32_t>(text.size() - 20));
                head.insert(head.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                            text.begin() + static_cast<std::ptrdiff_t>(from + 1 + rng.below(19)));
            }
    Bytes plain(head);
    plain.insert(plain.end(), text.begin(), text.begin() + 20000);
    Bytes over(head);
    for (int k = 0; k < 60; ++k) over.insert(over.end(), text.begin() + 5000, text.begin() + 8000);
    for (std::size_t i = head.size(); i < over.size(); i += 9001) over[i] ^= 1;
    for (const Bytes* s : {&plain, &over}) {
        SCOPED_TRACE(s == &plain ? "plain" : "over the limit");
        expect_same_as_modes_1_and_2(*s);
    }
    std::uint32_t size = 0, index = 0;
    ASSERT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(over.size()), &size, 0), qelStatusOk);
    ExactBuffer buf(size, 3);
    Bytes l(over.size());
    EXPECT_EQ(qelsBWTFwd_SelectSort_8u(over.data(), l.data(), static_cast<std::uint32_t>(over.size()), &index, buf.p, 0),
              qelStatusSortLimitExceeded);
}

TEST(BwtForward, UnlimitedModeOnModeratelyRepetitiveData) {
    // Mode 1 partitions at any depth; keep the periodic part small.
    for (std::size_t n : {100u, 700u, 4000u}) {
        Bytes s = qeltest::generate(Gen::text, n, 5);
        for (std::size_t i = n / 2; i < n; ++i) s[i] = s[i - 37];
        check_block(s, "half repeated");
    }
}

TEST(BwtForward, ArgumentChecks) {
    Bytes s(200, 1), l(200, 9);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(fwd_size(200)));
    std::int32_t index = 5;
    std::uint32_t uindex = 5;
    EXPECT_EQ(qelsBWTFwd_8u(nullptr, l.data(), 200, &index, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwd_8u(s.data(), nullptr, 200, &index, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwd_8u(s.data(), l.data(), 200, nullptr, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwd_8u(s.data(), l.data(), 200, &index, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwd_8u(nullptr, l.data(), 0, &index, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwd_8u(s.data(), l.data(), 0, &index, buf.data()), qelStatusSizeError);
    EXPECT_EQ(qelsBWTFwd_8u(s.data(), l.data(), -3, &index, buf.data()), qelStatusSizeError);
    EXPECT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l.data(), 0, &uindex, buf.data(), 0), qelStatusSizeError);
    EXPECT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l.data(), 200, nullptr, buf.data(), 0), qelStatusNullPointer);
    for (std::int32_t mode : {4, -1, 1000}) {
        EXPECT_EQ(qelsBWTFwd_SelectSort_8u(s.data(), l.data(), 200, &uindex, buf.data(), mode), qelStatusOk);
    }
    EXPECT_EQ(l, Bytes(200, 9));
    EXPECT_EQ(index, 5);
    EXPECT_EQ(uindex, 5u);

    std::int32_t size = 0;
    EXPECT_EQ(qelsBWTFwdGetSize_8u(10, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwdGetSize_8u(0, &size), qelStatusSizeError);
    EXPECT_EQ(qelsBWTInvGetSize_8u(0, &size), qelStatusSizeError);
    EXPECT_EQ(size, 0);
    std::uint32_t usize = 123;
    EXPECT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(0, &usize, 0), qelStatusSizeError);
    EXPECT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(10, nullptr, 0), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(10, &usize, 4), qelStatusOk);
    EXPECT_EQ(usize, 123u);
}

TEST(BwtSizes, ValuesAndOverflow) {
    struct Case {
        std::int32_t n;
        QelStatus st;
        std::int32_t size;
    } fwd[] = {{1, qelStatusOk, 524490},
               {100, qelStatusOk, 525084},
               {900000, qelStatusOk, 16200080},
               {43700, qelStatusOk, 786684},  // the last size where 6n + 524484 is larger
               {43701, qelStatusOk, 786698},
               {119304642, qelStatusOk, 2147483636},
               {119304643, qelStatusSizeError, 0},
               {2147483647, qelStatusSizeError, 0}};
    for (const Case& c : fwd) {
        std::int32_t size = 0;
        EXPECT_EQ(qelsBWTFwdGetSize_8u(c.n, &size), c.st) << c.n;
        EXPECT_EQ(size, c.size) << c.n;
    }
    struct UCase {
        std::uint32_t n, mode;
        QelStatus st;
        std::uint32_t size;
    } sel[] = {{1000, 0, qelStatusOk, 530484},          {1000, 1, qelStatusOk, 530484},
               {1000, 2, qelStatusOk, 18080},           {1000, 3, qelStatusOk, 530484},
               {100000, 3, qelStatusOk, 1800080},       {238609289, 2, qelStatusOk, 4294967282u},
               {238609290, 2, qelStatusSizeError, 0},   {238609290, 3, qelStatusSizeError, 0},
               {715827882, 0, qelStatusSizeError, 0},   {715740000, 1, qelStatusOk, 4294964484u},
               {4294967295u, 0, qelStatusSizeError, 0}};
    for (const UCase& c : sel) {
        std::uint32_t size = 0;
        EXPECT_EQ(qelsBWTFwdGetBufSize_SelectSort_8u(c.n, &size, c.mode), c.st) << c.n << " mode " << c.mode;
        EXPECT_EQ(size, c.size) << c.n << " mode " << c.mode;
    }
    std::int32_t size = 0;
    EXPECT_EQ(qelsBWTInvGetSize_8u(1000, &size), qelStatusOk);
    EXPECT_EQ(size, 5024);
    EXPECT_EQ(qelsBWTInvGetSize_8u(536870655, &size), qelStatusOk);
    EXPECT_EQ(size, 2147483644);
    size = 0;
    EXPECT_EQ(qelsBWTInvGetSize_8u(536870656, &size), qelStatusSizeError);
    EXPECT_EQ(size, 0);
}

TEST(BwtInverse, IndexChecks) {
    const Bytes l = from("nnbaaa");
    Bytes out(6, 0x11);
    std::vector<std::uint8_t> buf(4 * 6 + 1024);
    EXPECT_EQ(qelsBWTInv_8u(l.data(), out.data(), 6, 6, buf.data()), qelStatusSizeError);
    EXPECT_EQ(qelsBWTInv_8u(l.data(), out.data(), 6, -1, buf.data()), qelStatusSizeError);
    EXPECT_EQ(qelsBWTInv_8u(l.data(), out.data(), 0, 0, buf.data()), qelStatusSizeError);
    EXPECT_EQ(qelsBWTInv_8u(nullptr, out.data(), 6, 0, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTInv_8u(l.data(), nullptr, 6, 0, buf.data()), qelStatusNullPointer);
    EXPECT_EQ(qelsBWTInv_8u(l.data(), out.data(), 6, 0, nullptr), qelStatusNullPointer);
    EXPECT_EQ(out, Bytes(6, 0x11));
    const Bytes one = {0x42};
    EXPECT_EQ(inverse(one, 0), one);
}

// Any L and any primary index: the output is n bytes and nothing outside
// the exact buffers is touched.
TEST(BwtInverse, ArbitraryInputStaysInBounds) {
    qeltest::Rng rng(11);
    for (std::size_t n : {1u, 2u, 3u, 17u, 255u, 256u, 1000u, 4097u}) {
        for (int rep = 0; rep < 6; ++rep) {
            Bytes l(n);
            const std::uint32_t alphabet = rep % 2 ? 2 : 256;
            for (auto& b : l) b = static_cast<std::uint8_t>(rng.below(alphabet));
            const auto index = static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(n)));
            const Bytes out = inverse(l, index);
            EXPECT_EQ(out.size(), n);
            // The output is always a rearrangement of the input's bytes or a
            // cycle through part of them; every byte comes from L.
            for (std::uint8_t b : out) EXPECT_NE(std::find(l.begin(), l.end(), b), l.end());
        }
    }
}

}  // namespace
