// The Huffman coder: exact bits against a bit-by-bit model, 16-bit code
// lengths, the short and long paths giving identical streams, and the bit
// buffer rules.
#include <gtest/gtest.h>

#include <vector>

#include "deflate/deflate_codes.h"
#include "lz77_harness.h"
#include "test_util.h"

using namespace qeltest;
using qel::deflate::dist_code;
using qel::deflate::kDistBase;
using qel::deflate::kDistExtra;
using qel::deflate::kLengthBase;
using qel::deflate::kLengthCode;
using qel::deflate::kLengthExtra;

namespace {

// Reference stream kept as one bool per bit in output order, so the expected bits need no buffer
// or carry logic that could share a mistake with the coder.
struct Bitstream {
    std::vector<bool> bits;
    void put(std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bits.push_back((v >> i) & 1u);
    }
    // A table entry packs the code in its low 16 bits and the code length above them. For example
    // 0x5 | (3 << 16) emits 1, 0, 1, since put sends the lowest bit first.
    void put_entry(std::uint32_t e) { put(e & 0xFFFF, e >> 16); }
    // Drops the last size % 8 bits, so callers have to check that tail separately against the
    // coder's bit_buf and bit_count.
    std::vector<std::uint8_t> whole_bytes() const {
        std::vector<std::uint8_t> out(bits.size() / 8);
        for (std::size_t i = 0; i < out.size() * 8; ++i) out[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
        return out;
    }
};

// Appends the expected bits of each pair. A pair with dist 0 is a literal; otherwise lit holds the
// match length minus 3, so one byte covers lengths 3 to 258.
void model_pairs(Bitstream& b, const std::vector<Pair>& pairs, const std::vector<std::uint32_t>& lit,
                 const std::vector<std::uint32_t>& dist) {
    for (const Pair& p : pairs) {
        if (p.dist == 0) {
            b.put_entry(lit[p.lit]);
            continue;
        }
        const unsigned c = kLengthCode[p.lit];
        b.put_entry(lit[257 + c]);
        // kLengthBase holds real lengths while p.lit is already reduced by 3, hence the
        // correction. Length 12 has p.lit 9, c 8 and base 11, so the value is 9 - 8 = 1 in one
        // extra bit. With zero extra bits put appends nothing.
        b.put(p.lit - (kLengthBase[c] - 3u), kLengthExtra[c]);
        const unsigned k = dist_code(p.dist);
        b.put_entry(dist[k]);
        // Distance 32768 has k 29 and base 24577, which leaves 8191 (0x1FFF) for the 13 extra
        // bits.
        b.put(p.dist - kDistBase[k], kDistExtra[k]);
    }
}

// Arbitrary code tables: codes of the given length with random bits (the
// coder neither needs nor checks a prefix code).
std::vector<std::uint32_t> random_table(int n, Rng& rng, unsigned min_len, unsigned max_len) {
    std::vector<std::uint32_t> t(n);
    for (auto& e : t) {
        const unsigned len = min_len + rng.below(max_len - min_len + 1);
        // The mask keeps the code within len bits. max_len must not exceed 16, or code bits would
        // run into the length stored from bit 16 up.
        e = (static_cast<std::uint32_t>(rng.next()) & ((1u << len) - 1u)) | (len << 16);
    }
    return t;
}

std::vector<Pair> random_pairs(std::size_t n, Rng& rng) {
    std::vector<Pair> v(n);
    for (auto& p : v) {
        // About one pair in three is a literal; the others take any length byte and a distance
        // from 1 to 32768. Distances may point before the start of the data, because these pairs
        // are only coded and never replayed.
        if (rng.below(3) == 0) p = {static_cast<std::uint8_t>(rng.next()), 0};
        else p = {static_cast<std::uint8_t>(rng.next()), static_cast<std::uint16_t>(1 + rng.below(32768))};
    }
    return v;
}

// Output of a whole series of calls, plus the pending bits left in the caller's state after the
// last one.
struct Coded {
    std::vector<std::uint8_t> bytes;
    std::uint16_t bit_buf;
    std::uint32_t bit_count;
};

// Codes the pairs in calls of `piece` pairs; dst is sized exactly to the room rule.
Coded code_pairs(const std::vector<Pair>& pairs, std::size_t piece, const std::vector<std::uint32_t>& lit,
                 const std::vector<std::uint32_t>& dist, std::uint16_t bb, std::uint32_t bc) {
    Bitstream model;
    // Bits already pending go out ahead of the first pair, so they count towards the room as well.
    model.put(bb, bc);
    model_pairs(model, pairs, lit, dist);
    const std::size_t room = model.bits.size() / 8;
    std::vector<std::uint8_t> dst(room);
    std::uint32_t idx = 0;
    // The extra element keeps data() pointing at real storage even when there are no pairs.
    std::vector<std::uint8_t> l(pairs.size() + 1);
    std::vector<std::uint16_t> d(pairs.size() + 1);
    for (std::size_t i = 0; i < pairs.size(); ++i) l[i] = pairs[i].lit, d[i] = pairs[i].dist;
    std::size_t done = 0;
    // The body runs at least once, so an empty pair list still makes one call. piece must not be
    // zero, or done would never advance.
    do {
        const std::size_t n = std::min(piece, pairs.size() - done);
        // The source pointers move on by done, but dst stays at its base because idx carries the
        // write position, as bb and bc carry the partial byte from call to call. EXPECT is used
        // since ASSERT cannot appear in a function that returns a value.
        EXPECT_EQ(qelsDeflateHuff_8u(l.data() + done, d.data() + done, static_cast<std::int32_t>(n), &bb, &bc,
                                     lit.data(), dist.data(), dst.data(), &idx),
                  qelStatusOk);
        done += n;
    } while (done < pairs.size());
    EXPECT_EQ(idx, room);
    return {dst, bb, bc};
}

}  // namespace

// Code lengths up to 16 bits, so a pair can take 50 bits; both the
// short-run and the long-run path, against the bit-by-bit model, and 2047
// against 2048 pairs of the same data.
TEST(Huff, MatchesModelWithSixteenBitCodes) {
    Rng rng(42);
    for (int round = 0; round < 6; ++round) {
        // The first three rounds mix lengths 1 to 16; the last three use 16 everywhere, which
        // allows the longest pair: 16 + 5 extra + 16 + 13 extra = 50 bits.
        const unsigned min_len = round < 3 ? 1 : 16;
        const auto lit = random_table(286, rng, min_len, 16);
        const auto dist = random_table(30, rng, min_len, 16);
        const auto pairs = random_pairs(5000, rng);
        // Ranges over 0 to 16, so a call may start with the 16-bit buffer completely full.
        const std::uint32_t bc = rng.below(17);
        const std::uint16_t bb = static_cast<std::uint16_t>(rng.next() & ((1u << bc) - 1u));
        Bitstream model;
        model.put(bb, bc);
        model_pairs(model, pairs, lit, dist);
        const auto expect = model.whole_bytes();
        // A piece of 2048 splits the data into calls of 2048, 2048 and 904, so the state passes
        // between calls of different sizes; a piece of 1 carries it across every single pair.
        for (std::size_t piece : {std::size_t{5000}, std::size_t{2048}, std::size_t{2047}, std::size_t{1},
                                  std::size_t{333}}) {
            const Coded c = code_pairs(pairs, piece, lit, dist, bb, bc);
            ASSERT_EQ(c.bytes, expect) << "round " << round << " piece " << piece;
            const std::uint32_t rest = static_cast<std::uint32_t>(model.bits.size() % 8);
            ASSERT_EQ(c.bit_count, rest);
            std::uint32_t tail = 0;
            // Rebuilds the leftover bits with the oldest lowest: a tail of 1, 0, 1 gives 5.
            // Comparing the whole of bit_buf also requires zeros above bit_count.
            for (std::uint32_t i = 0; i < rest; ++i) tail |= model.bits[model.bits.size() - rest + i] << i;
            ASSERT_EQ(c.bit_buf, tail);
        }
        std::vector<Pair> first(pairs.begin(), pairs.begin() + 2048);
        const Coded a = code_pairs(first, 2048, lit, dist, bb, bc);
        // The same 2048 pairs, now as a call of 2047 followed by a call of 1.
        const Coded b = code_pairs(first, 2047, lit, dist, bb, bc);
        EXPECT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(a.bit_count, b.bit_count);
        EXPECT_EQ(a.bit_buf, b.bit_buf);
    }
}

// The long-run path codes literal runs of eight or more apart and the rest
// in groups of up to eight through a local buffer flushed every 1024 pairs:
// runs of every length around eight, near and far distances around 256,
// and counts around the group and buffer edges, against the model.
TEST(Huff, LongPathRunsAndEdgesMatchModel) {
    Rng rng(7);
    // Several values sit on either side of a distance code change, such as 256 and 257 or 384 and
    // 385. The rng.below(14) below must match the number of entries.
    const std::uint16_t dists[] = {1, 2, 3, 4, 5, 255, 256, 257, 384, 385, 4096, 24577, 32767, 32768};
    for (int round = 0; round < 4; ++round) {
        const unsigned min_len = round == 0 ? 1 : round == 1 ? 16 : 1 + rng.below(8);
        const auto lit = random_table(286, rng, min_len, 16);
        const auto dist = random_table(30, rng, min_len, 16);
        std::vector<Pair> pairs;
        while (pairs.size() < 5200) {
            // Runs reach 39 literals in a third of the draws and 17 in the rest. A run of 0 puts
            // two matches next to each other.
            const unsigned run = rng.below(3) == 0 ? rng.below(40) : rng.below(18);
            for (unsigned k = 0; k < run; ++k) pairs.push_back({static_cast<std::uint8_t>(rng.next()), 0});
            const std::uint16_t d = rng.below(2) ? dists[rng.below(14)] : static_cast<std::uint16_t>(1 + rng.below(32768));
            pairs.push_back({static_cast<std::uint8_t>(rng.next()), d});
        }
        // 2055 and 4103 are 7 over a multiple of 1024, leaving a partial group; 3071 to 3073
        // straddle 3 * 1024. The list holds at least 5200 pairs, so every prefix exists.
        for (std::size_t n : {std::size_t{2048}, std::size_t{2055}, std::size_t{3071}, std::size_t{3072},
                              std::size_t{3073}, std::size_t{4103}, std::size_t{5200}}) {
            const std::vector<Pair> part(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(n));
            const std::uint32_t bc = rng.below(17);
            const std::uint16_t bb = static_cast<std::uint16_t>(rng.next() & ((1u << bc) - 1u));
            Bitstream model;
            model.put(bb, bc);
            model_pairs(model, part, lit, dist);
            const Coded c = code_pairs(part, n, lit, dist, bb, bc);
            ASSERT_EQ(c.bytes, model.whole_bytes()) << "round " << round << " count " << n;
            const std::uint32_t rest = static_cast<std::uint32_t>(model.bits.size() % 8);
            ASSERT_EQ(c.bit_count, rest);
            std::uint32_t tail = 0;
            for (std::uint32_t i = 0; i < rest; ++i) tail |= model.bits[model.bits.size() - rest + i] << i;
            ASSERT_EQ(c.bit_buf, tail);
        }
    }
}

TEST(Huff, WorkedCases) {
    std::vector<std::uint32_t> lit(286, 0), dist(30, 0);
    // Symbols 128 apart share a code, which is harmless here because nothing decodes the output.
    for (int s = 0; s < 286; ++s) lit[s] = (static_cast<std::uint32_t>(s) & 0x7F) | (7u << 16);
    for (int k = 0; k < 30; ++k) dist[k] = static_cast<std::uint32_t>(k) | (5u << 16);
    lit['A'] = 0x5 | (3u << 16);

    // 7 pending bits and a 3-bit literal: one byte, 2 bits left.
    std::uint8_t l[2] = {'A', 0};
    std::uint16_t d[2] = {0, 0};
    std::uint8_t out[8] = {};
    std::uint16_t bb = 0x55;
    std::uint32_t bc = 7, idx = 0;
    ASSERT_EQ(qelsDeflateHuff_8u(l, d, 1, &bb, &bc, lit.data(), dist.data(), out, &idx), qelStatusOk);
    EXPECT_EQ(idx, 1u);
    // Code 101 sends its lowest bit into bit 7, making 0xD5; the remaining bits 0, 1 stay pending
    // as the value 2.
    EXPECT_EQ(out[0], 0x55 | (1u << 7));
    EXPECT_EQ(bc, 2u);
    EXPECT_EQ(bb, 0x2);

    // Zero pairs with 12 pending bits: one byte, 4 left.
    bb = 0xABC, bc = 12, idx = 0;
    ASSERT_EQ(qelsDeflateHuff_8u(l, d, 0, &bb, &bc, lit.data(), dist.data(), out, &idx), qelStatusOk);
    EXPECT_EQ(idx, 1u);
    // The low byte of 0xABC goes out and the upper four bits, 0xA, stay pending.
    EXPECT_EQ(out[0], 0xBC);
    EXPECT_EQ(bc, 4u);
    EXPECT_EQ(bb, 0xA);

    // Bits of single matches: (length, distance) -> expected bits.
    struct Case {
        unsigned len, distance;
        std::vector<std::pair<std::uint32_t, unsigned>> bits;
    };
    // Lengths 11 and 12 share symbol 265 and differ only in the extra bit. The longest case takes
    // 7 + 1 + 5 + 13 = 26 bits: three bytes and 2 pending.
    const std::vector<Case> cases = {
        {258, 1, {{285 & 0x7F, 7}, {0, 5}}},
        {3, 1, {{257 & 0x7F, 7}, {0, 5}}},
        {11, 1, {{265 & 0x7F, 7}, {0, 1}, {0, 5}}},
        {12, 32768, {{265 & 0x7F, 7}, {1, 1}, {29, 5}, {0x1FFF, 13}}},
        {4, 5, {{258 & 0x7F, 7}, {4, 5}, {0, 1}}},
    };
    for (const Case& c : cases) {
        Bitstream model;
        for (auto [v, n] : c.bits) model.put(v, n);
        const std::uint8_t cl = static_cast<std::uint8_t>(c.len - 3);
        const std::uint16_t cd = static_cast<std::uint16_t>(c.distance);
        std::uint8_t o[8] = {};
        bb = 0, bc = 0, idx = 0;
        ASSERT_EQ(qelsDeflateHuff_8u(&cl, &cd, 1, &bb, &bc, lit.data(), dist.data(), o, &idx), qelStatusOk);
        // Holds because each case starts with no pending bits and idx 0. Only the number of tail
        // bits is checked here, not their value.
        EXPECT_EQ(idx * 8 + bc, model.bits.size()) << c.len << "," << c.distance;
        auto bytes = model.whole_bytes();
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), o)) << c.len << "," << c.distance;
    }

    // The distance table is required even though the one pair is a literal that never uses it.
    EXPECT_EQ(qelsDeflateHuff_8u(l, d, 1, &bb, &bc, lit.data(), nullptr, out, &idx), qelStatusNullPointer);
    EXPECT_EQ(qelsDeflateHuff_8u(l, d, 1, nullptr, &bc, lit.data(), dist.data(), out, &idx), qelStatusNullPointer);
}

// Distances above 32768 cannot come from a matcher; they are coded with a
// valid code instead of reading past the code map.
TEST(Huff, OutOfRangeDistanceStaysInBounds) {
    std::vector<std::uint32_t> lit(286, 3u << 16), dist(30, 2u << 16);
    std::vector<std::uint8_t> l(3000, 7);
    std::vector<std::uint16_t> d(3000, 65535);
    // Room for the 50-bit maximum per pair, since the exact size rule of code_pairs is not applied
    // here.
    std::vector<std::uint8_t> out(3000 * 50 / 8 + 8);
    for (std::int32_t n : {1, 3000}) {
        std::uint16_t bb = 0;
        std::uint32_t bc = 0, idx = 0;
        ASSERT_EQ(qelsDeflateHuff_8u(l.data(), d.data(), n, &bb, &bc, lit.data(), dist.data(), out.data(), &idx),
                  qelStatusOk);
        // Length byte 7 means length 10, which has no extra bits, so a pair takes 3 + 2 + 13 = 18
        // bits. The 13 extra bits show that one of the two highest distance codes was chosen.
        EXPECT_EQ(idx * 8 + bc, static_cast<std::uint32_t>(n) * (3 + 2 + 13));
    }
}
