// Stream encoders (history through one buffer, external dictionary): table
// preparation and checks, dictionary loading, relations with the single-block
// encoder, and capacity-limited blocks that decode to what they report.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lz4/lz4_internal.h"
#include "lz4_test_util.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qeltest::Gen;
using Table = std::vector<std::int32_t>;

std::uint32_t slot_of(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return qel::lz4::hash5(v) & 0xFFF;
}

Bytes dict_encode(const Bytes& all, std::size_t off, std::size_t len, Table& t, const Bytes* dict = nullptr) {
    Bytes out(lz4test::bound(len));
    std::int32_t w = 0;
    const QelStatus st = qelsEncodeLZ4Dict_8u(
        all.data() + off, static_cast<std::int32_t>(dict ? dict->size() : off), static_cast<std::int32_t>(len),
        out.data(), &w, t.data(), dict ? dict->data() : nullptr, dict ? static_cast<std::int32_t>(dict->size()) : 0);
    EXPECT_EQ(st, qelStatusOk);
    out.resize(static_cast<std::size_t>(w));
    return out;
}

TEST(Lz4Dict, TablePreparationAndChecks) {
    Table t(4096, 100);
    const Bytes src(64, 'a');
    Bytes dst(128);
    std::int32_t w = 0, n = 64, cap = 128;
    // Dict limits entries to index - 1, the safe form to the index, before
    // any other check fails.
    EXPECT_EQ(qelsEncodeLZ4Dict_8u(nullptr, 50, 64, dst.data(), &w, t.data(), nullptr, 0), qelStatusNullPointer);
    EXPECT_EQ(t[7], 49);
    std::fill(t.begin(), t.end(), 100);
    EXPECT_EQ(qelsEncodeLZ4DictSafe_8u(src.data(), 50, &n, dst.data(), nullptr, t.data(), nullptr, 0),
              qelStatusNullPointer);
    EXPECT_EQ(t[7], 50);
    // Index -1 clears the table and is then refused.
    std::fill(t.begin(), t.end(), 100);
    EXPECT_EQ(qelsEncodeLZ4Dict_8u(src.data(), -1, 64, dst.data(), &w, t.data(), nullptr, 0), qelStatusBadArgument);
    EXPECT_EQ(t, Table(4096, 0));
    std::fill(t.begin(), t.end(), 100);
    EXPECT_EQ(qelsEncodeLZ4DictSafe_8u(src.data(), -1, &n, dst.data(), &cap, t.data(), nullptr, 0),
              qelStatusBadArgument);
    EXPECT_EQ(t, Table(4096, 0));
    // A negative dictionary length is a size error before the pointers.
    EXPECT_EQ(qelsEncodeLZ4Dict_8u(nullptr, 5, 64, dst.data(), &w, t.data(), src.data(), -1), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZ4Dict_8u(src.data(), 5, 0, dst.data(), &w, t.data(), src.data(), 4), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZ4Dict_8u(src.data(), 0, 64, dst.data(), &w, nullptr, nullptr, 0), qelStatusNullPointer);
    n = 64;
    cap = 0;
    EXPECT_EQ(qelsEncodeLZ4DictSafe_8u(src.data(), 0, &n, dst.data(), &cap, t.data(), src.data(), 4),
              qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZ4DictSafe_8u(src.data(), 0, nullptr, dst.data(), &cap, t.data(), src.data(), 4),
              qelStatusNullPointer);

    EXPECT_EQ(qelsEncodeLZ4DictHashTableInit_8u(nullptr, 1), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4DictHashTableInit_8u(t.data(), 0), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeLZ4LoadDict_8u(t.data(), nullptr, 10), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4LoadDict_8u(nullptr, src.data(), 10), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4LoadDict_8u(t.data(), src.data(), 0), qelStatusSizeError);
}

TEST(Lz4Dict, LoadDictPositions) {
    const Bytes d = qeltest::generate(Gen::random, 64, 3);
    struct Case {
        std::int32_t len;
        std::vector<std::int32_t> positions;
    };
    for (const Case& c : {Case{8, {}}, Case{9, {0}}, Case{11, {0}}, Case{12, {0, 3}}, Case{15, {0, 3, 6}}}) {
        Table t(4096, -7);
        ASSERT_EQ(qelsEncodeLZ4LoadDict_8u(t.data(), d.data(), c.len), qelStatusOk);
        Table want(4096, -7);
        for (std::int32_t p : c.positions) want[slot_of(d.data() + p)] = p;
        EXPECT_EQ(t, want) << c.len;
    }
}

// With index 0, no dictionary and a fresh table the stream encoder is the
// single-block encoder in its large-table form.
TEST(Lz4Dict, IndexZeroEqualsDefaultForLargeSources) {
    for (const auto& in : qeltest::generated_set(100000, 8)) {
        Table t(4096, 0);
        const Bytes ours = dict_encode(in.data, 0, in.data.size(), t);
        EXPECT_EQ(ours, lz4test::encode(in.data)) << in.name;
        Table t2(4096, 0);
        Bytes safe(lz4test::bound(in.data.size()));
        std::int32_t n = static_cast<std::int32_t>(in.data.size()), cap = static_cast<std::int32_t>(safe.size());
        ASSERT_EQ(qelsEncodeLZ4DictSafe_8u(in.data.data(), 0, &n, safe.data(), &cap, t2.data(), nullptr, 0),
                  qelStatusOk);
        safe.resize(static_cast<std::size_t>(cap));
        EXPECT_EQ(safe, ours) << in.name;
    }
}

// Two halves of a repetitive buffer: the second block reaches back into the
// first and decodes in prefix mode.
TEST(Lz4Dict, SecondHalfReachesIntoFirst) {
    Bytes half = qeltest::generate(Gen::random, 5000, 4);
    Bytes all = half;
    all.insert(all.end(), half.begin(), half.end());
    Table t(4096);
    qelsEncodeLZ4DictHashTableInit_8u(t.data(), 1);
    const Bytes b1 = dict_encode(all, 0, 5000, t);
    const Bytes b2 = dict_encode(all, 5000, 5000, t);
    EXPECT_LT(b2.size(), 100u);
    bool back = false;
    for (const auto& s : lz4test::parse_block(b2)) back |= s.offset > s.start;
    EXPECT_TRUE(back);
    Bytes dec(10000);
    std::int32_t consumed = static_cast<std::int32_t>(b1.size()), produced = 5000;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(b1.data(), &consumed, dec.data(), 0, &produced, nullptr, 0), qelStatusOk);
    consumed = static_cast<std::int32_t>(b2.size());
    produced = 5000;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(b2.data(), &consumed, dec.data(), 5000, &produced, dec.data(), 5000), qelStatusOk);
    EXPECT_EQ(dec, all);
}

// A dictionary candidate must leave 8 dictionary bytes: remembered at 8
// bytes before the end it is used, at 7 or fewer it never is.
TEST(Lz4Dict, DictionaryCandidateLeavesEightBytes) {
    const Bytes dict = qeltest::generate(Gen::random, 64, 5);
    for (std::int32_t back : {8, 7, 5}) {
        Bytes src = qeltest::generate(Gen::random, 100, 6);
        // Block position 1 repeats the dictionary from `back` bytes before its end.
        std::memcpy(src.data() + 1, dict.data() + 64 - back, static_cast<std::size_t>(back));
        Table t(4096, 64 - back);
        Bytes out(lz4test::bound(100));
        std::int32_t w = 0;
        ASSERT_EQ(qelsEncodeLZ4Dict_8u(src.data(), 64, 100, out.data(), &w, t.data(), dict.data(), 64), qelStatusOk);
        out.resize(static_cast<std::size_t>(w));
        const auto seqs = lz4test::parse_block(out);
        bool used = false;
        for (const auto& s : seqs) {
            const std::int64_t from = 64 + s.start - s.offset;  // stream position of the match source
            ASSERT_TRUE(from >= 64 || from + 8 <= 64) << back;
            used |= from < 64;
        }
        EXPECT_EQ(used, back == 8);
        if (back == 8) {
            EXPECT_EQ(seqs.front().length, 8);  // stops at the dictionary end
        }
    }
}

// Capacity-limited stream blocks in both modes at many capacities: each is
// a complete block of the reported prefix, and with room it is the block of
// the unlimited encoder.
TEST(Lz4Dict, SafeBlocksAtEveryCapacity) {
    const Bytes text = qeltest::generate(Gen::text, 40000, 12);
    const Bytes dict(text.begin(), text.begin() + 20000);
    const Bytes src(text.begin() + 20000, text.begin() + 23000);
    for (bool ext : {false, true}) {
        Table t0(4096, 0);
        if (ext) qelsEncodeLZ4LoadDict_8u(t0.data(), dict.data(), 20000);
        // History mode: the preceding 20000 bytes are the block's history.
        Bytes full(lz4test::bound(3000));
        {
            Table t = t0;
            std::int32_t n = 3000, cap = static_cast<std::int32_t>(full.size());
            ASSERT_EQ(qelsEncodeLZ4DictSafe_8u(text.data() + 20000, 20000, &n, full.data(), &cap, t.data(),
                                               ext ? dict.data() : nullptr, ext ? 20000 : 0),
                      qelStatusOk);
            full.resize(static_cast<std::size_t>(cap));
        }
        for (std::int32_t cap = 1; cap < static_cast<std::int32_t>(full.size()) + 10; cap += cap < 60 ? 1 : 7) {
            Table t = t0;
            Bytes dst(static_cast<std::size_t>(cap) + 16, 0xEE);
            std::int32_t n = 3000, w = cap;
            const QelStatus st = qelsEncodeLZ4DictSafe_8u(text.data() + 20000, 20000, &n, dst.data(), &w, t.data(),
                                                          ext ? dict.data() : nullptr, ext ? 20000 : 0);
            ASSERT_TRUE(st == qelStatusOk || st == qelStatusDstSizeShort);
            if (st == qelStatusOk) {
                ASSERT_EQ(n, 3000);
            }
            ASSERT_LE(w, cap);
            for (std::size_t k = static_cast<std::size_t>(cap); k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE);
            dst.resize(static_cast<std::size_t>(w));
            if (cap >= static_cast<std::int32_t>(full.size())) {
                ASSERT_EQ(dst, full) << cap;
            }
            lz4test::expect_block_rules(dst, static_cast<std::size_t>(n));
            if (n == 0) continue;
            Bytes buf(text.begin(), text.begin() + 20000);
            buf.resize(20000 + static_cast<std::size_t>(n));
            std::int32_t consumed = w, produced = n;
            ASSERT_EQ(qelsDecodeLZ4Dict_8u(dst.data(), &consumed, buf.data(), 20000, &produced,
                                           ext ? dict.data() : buf.data(), 20000),
                      qelStatusOk)
                << cap;
            ASSERT_EQ(0, std::memcmp(buf.data() + 20000, src.data(), static_cast<std::size_t>(n))) << cap;
        }
    }
}

}  // namespace

namespace {

// History blocks take no candidate more than 65535 stream bytes back, even
// when the remembered bytes still match: the pattern at stream position 0
// comes back 70010 bytes later, and once more within reach.
TEST(Lz4Dict, HistoryRefusesFarCandidates) {
    Bytes all = qeltest::generate(Gen::random, 72000, 9);
    for (int k = 0; k < 40; ++k) all[k] = all[70010 + k] = static_cast<std::uint8_t>('Q' + k % 5);
    for (int k = 0; k < 40; ++k) all[71000 + k] = all[k + 2];
    Table t(4096);
    qelsEncodeLZ4DictHashTableInit_8u(t.data(), 1);
    const Bytes b1 = dict_encode(all, 0, 70000, t);
    const Bytes b2 = dict_encode(all, 70000, 2000, t);
    bool near = false;
    for (const auto& s : lz4test::parse_block(b2)) {
        EXPECT_LE(s.offset, 65535u);
        near |= s.offset == 71000 - 70010 - 2;
    }
    EXPECT_TRUE(near);
    Bytes dec(all.size());
    std::int32_t consumed = static_cast<std::int32_t>(b1.size()), produced = 70000;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(b1.data(), &consumed, dec.data(), 0, &produced, nullptr, 0), qelStatusOk);
    consumed = static_cast<std::int32_t>(b2.size());
    produced = 2000;
    ASSERT_EQ(qelsDecodeLZ4Dict_8u(b2.data(), &consumed, dec.data(), 70000, &produced, dec.data(), 70000), qelStatusOk);
    EXPECT_EQ(dec, all);
}

}  // namespace
