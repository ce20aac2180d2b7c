// qelsInflateBuildHuffTable: the checks, the choice of kind and the table
// layouts a caller may rely on, read back by the documented lookup rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "deflate/inflate_internal.h"
#include "inflate_test_util.h"
#include "qeldc.h"

namespace {

using inflatetest::canonical;
using inflatetest::kDistBase;
using inflatetest::kDistExtra;
using inflatetest::kLenBase;
using inflatetest::kLenExtra;

using Lens = std::vector<std::uint16_t>;

QelStatus build(const Lens& lit, const Lens& dist, QelInflateTable& t) {
    Lens all = lit;
    all.insert(all.end(), dist.begin(), dist.end());
    all.push_back(0);  // never a null pointer, even for no lengths
    return qelsInflateBuildHuffTable(all.data(), static_cast<std::uint32_t>(lit.size()),
                                     static_cast<std::uint32_t>(dist.size()), &t);
}

Lens fixed_lit() {
    Lens l(288);
    for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

Lens deep_code(unsigned n, unsigned max_len) { return inflatetest::complete_lengths(n, max_len); }

TEST(InflateTables, Checks) {
    QelInflateTable t;
    std::uint16_t lens[320] = {};
    EXPECT_EQ(qelsInflateBuildHuffTable(nullptr, 0, 0, &t), qelStatusNullPointer);
    EXPECT_EQ(qelsInflateBuildHuffTable(lens, 0, 0, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsInflateBuildHuffTable(lens, 289, 0, &t), qelStatusSizeError);
    EXPECT_EQ(qelsInflateBuildHuffTable(lens, 288, 31, &t), qelStatusSizeError);
    EXPECT_EQ(qelsInflateBuildHuffTable(lens, 0xFFFFFFFFu, 0, &t), qelStatusSizeError);

    struct Case {
        const char* what;
        Lens lit, dist;
        QelStatus expect;
    };
    Lens end1(257, 0), end2(257, 0), three(257, 0), fixed = fixed_lit();
    end1[256] = 1;
    end2[256] = 2;
    three[0] = three[1] = three[256] = 1;
    Lens lit256(256, 8);  // complete, but no room for the end code in kind 2
    Lens deep = deep_code(20, 12);
    Lens too_long = end1;
    too_long[5] = 16;
    const Case cases[] = {
        {"Nlit 0", {}, {}, qelStatusDataError},
        {"no literal/length code", Lens(288, 0), Lens(30, 5), qelStatusDataError},
        {"single end code of length 1", end1, {}, qelStatusOk},
        {"single end code of length 2", end2, {}, qelStatusDataError},
        {"over-subscribed 1, 1, 1", three, {}, qelStatusDataError},
        {"no distance codes", fixed, Lens(30, 0), qelStatusOk},
        {"single distance code of length 1", fixed, {1}, qelStatusOk},
        {"incomplete distance code", fixed, {2, 2}, qelStatusDataError},
        {"over-subscribed distance code", fixed, {1, 1, 1}, qelStatusDataError},
        {"fixed code with 30 distance codes (incomplete)", fixed, Lens(30, 5), qelStatusDataError},
        {"fixed code with 32 distance slots worth", fixed, Lens(30, 5), qelStatusDataError},
        {"kind 2 without end code (Nlit 256)", lit256, {}, qelStatusDataError},
        {"kind 1 code of 20 symbols, Nlit < 257", deep, {}, qelStatusOk},
        {"length above 15", too_long, {}, qelStatusDataError},
    };
    for (const Case& c : cases) {
        std::memset(&t, 0, sizeof t);
        EXPECT_EQ(build(c.lit, c.dist, t), c.expect) << c.what;
    }
}

TEST(InflateTables, KindChoiceAndUntouchedFields) {
    struct Case {
        const char* what;
        Lens lit, dist;
        std::uint32_t kind, max_lit, max_dist;
    };
    Lens fixed = fixed_lit();
    Lens d10 = deep_code(30, 10), d11 = deep_code(30, 11);
    Lens l11 = deep_code(286, 11), l12 = deep_code(286, 12);
    Lens d30(30, 5);
    d30[0] = d30[1] = 4;  // complete 30-code set of lengths 4 and 5
    const Case cases[] = {
        {"fixed literal/length lengths", fixed, d30, 2, 9, 5},
        {"literal/length 11, distance 10", l11, d10, 2, 11, 10},
        {"literal/length 12 bits", l12, d10, 1, 0, 0},
        {"distance 11 bits", l11, d11, 1, 0, 0},
        {"no distance code", fixed, {}, 2, 9, 0},
    };
    for (const Case& c : cases) {
        QelInflateTable t;
        std::memset(&t, 0xAB, sizeof t);
        std::uint8_t win[4];
        t.window = win;
        ASSERT_EQ(build(c.lit, c.dist, t), qelStatusOk) << c.what;
        EXPECT_EQ(t.kind, c.kind) << c.what;
        if (c.kind == 2) {
            EXPECT_EQ(t.maxLitLen, c.max_lit) << c.what;
            EXPECT_EQ(t.maxDistLen, c.max_dist) << c.what;
        }
        EXPECT_EQ(t.window, win);
        EXPECT_EQ(t.windowSize, 0xABABABABu);
        for (auto v : t.saved) EXPECT_EQ(v, 0xABABABABu);
    }
}

// --- the documented layouts ---

std::uint32_t rev(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}


// Looks up stream bits (first bit lowest) in a two-level area as the layout
// describes: returns the entry's value and info byte.
struct Entry {
    unsigned value, info;
};
Entry lookup1(const std::uint8_t* area, bool lit, std::uint32_t stream) {
    auto get = [&](unsigned idx) -> Entry {
        if (lit) return {area[idx], area[1536 + idx]};
        return {static_cast<unsigned>(area[3072 + 2 * idx] | (area[3072 + 2 * idx + 1] << 8)), area[5632 + idx]};
    };
    Entry e = get(stream & 1023);
    const unsigned m = e.info & 15;
    if (m <= 10) return e;
    const unsigned start = lit ? 2 * e.value : e.value;
    std::uint32_t sec = 0;  // next m - 10 bits, first to arrive is the top bit
    for (unsigned i = 0; i < m - 10; ++i) sec = (sec << 1) | ((stream >> (10 + i)) & 1u);
    return get(1024 + start + sec);
}

// Every symbol's code, and every extra value where the entry merges them,
// resolves to the documented entry.
void check_two_level(const std::uint8_t* area, const Lens& lit, const Lens& dist) {
    for (int pass = 0; pass < 2; ++pass) {
        const Lens& lens = pass ? dist : lit;
        const auto codes = canonical(lens);
        for (unsigned s = 0; s < lens.size(); ++s) {
            const unsigned l = lens[s];
            if (!l) continue;
            unsigned extra = 0, value, cls;
            if (pass) {
                extra = kDistExtra[s];
                value = kDistBase[s];
                cls = extra;
            } else if (s < 256) {
                value = s, cls = 0;
            } else if (s == 256) {
                value = 0, cls = 6;
            } else if (s < 286) {
                extra = kLenExtra[s - 257];
                value = kLenBase[s - 257] - 3u;
                cls = 8 + extra;
            } else {
                value = 0, cls = 7;
            }
            const bool merged = extra && l + extra <= 10;
            // the bits after the ones an entry consumes must not matter:
            // every replica of the entry is read, not only the first
            const unsigned used = merged ? l + extra : l;
            for (std::uint32_t x = 0; x < (merged ? 1u << extra : 1u); ++x)
            for (std::uint32_t after = 0; after < 32768u >> used; after += 1 + (after * 7 + s) % 13) {
                const std::uint32_t stream = rev(codes[s], l) | (x << l) | (after << used);
                const Entry e = lookup1(area, pass == 0, stream);
                const unsigned want_info = merged ? ((pass ? 0u : 8u) << 4) | (l + extra) : (cls << 4) | l;
                ASSERT_EQ(e.info, want_info) << (pass ? "dist " : "lit ") << s << " x " << x;
                ASSERT_EQ(e.value, value + (merged ? x : 0)) << (pass ? "dist " : "lit ") << s << " x " << x;
            }
        }
    }
}

TEST(InflateTables, TwoLevelLayout) {
    // The fixed lengths deepened to 15 bits: six pairs of 9-bit codes become
    // 8-bit codes, and the six symbols freed extend one 9-bit code into a
    // chain 10, 11, ..., 15, 15. Symbols 269 (2 extra bits) and 277 (4 extra
    // bits) keep their 7-bit codes.
    Lens l7 = fixed_lit();
    for (unsigned k = 0; k < 6; ++k) l7[144 + 2 * k] = 8;
    const unsigned chain[7] = {156, 145, 147, 149, 151, 153, 155};
    const std::uint16_t chain_len[7] = {10, 11, 12, 13, 14, 15, 15};
    for (unsigned k = 0; k < 7; ++k) l7[chain[k]] = chain_len[k];
    const Lens dist = deep_code(30, 15);
    QelInflateTable t;
    std::memset(&t, 0, sizeof t);
    ASSERT_EQ(build(l7, dist, t), qelStatusOk);
    ASSERT_EQ(t.kind, 1u);
    check_two_level(t.codeTable, l7, dist);
    const auto codes = canonical(l7);
    EXPECT_EQ(t.codeTable[1536 + rev(codes[269], 7)], 0x89);  // 7 + 2 bits merged, class 0x8
    EXPECT_EQ(t.codeTable[1536 + rev(codes[277], 7)], 0xC7);  // 4 extra bits still to read

    // secondary block placement of a fixed small example: literal/length
    // lengths 1..9 for symbols 0..8, then 10, 12, 12, 12, 12 for 9..12... use
    // a code with exactly one prefix of 12-bit codes
    Lens small(257, 0);
    for (unsigned i = 0; i < 10; ++i) small[i] = static_cast<std::uint16_t>(i + 1);  // 1..10
    small[10] = 12;
    small[11] = 12;
    small[12] = 12;
    small[256] = 12;  // four 12-bit codes fill the last 10-bit prefix
    std::memset(&t, 0, sizeof t);
    ASSERT_EQ(build(small, Lens{1, 1}, t), qelStatusOk);
    ASSERT_EQ(t.kind, 1u);
    check_two_level(t.codeTable, small, Lens{1, 1});
    // prefix 1111111111: primary pointer, M = 12, block at region 12 start:
    // off(12) = c11 + c11 % 2 + 2^(11-9) = 4
    EXPECT_EQ(t.codeTable[1536 + 1023], 12);
    EXPECT_EQ(t.codeTable[1023], 2);  // secondary index 2 * 2 = 4
}

// Random complete codes of every shape (shallow and deep, shuffled over the
// symbols) exercise the per-length placement of primary entries, merged
// ones included, against the documented lookup.
TEST(InflateTables, TwoLevelRandomCodes) {
    qeltest::Rng rng(77);
    // policy 0 splits random leaves, 1 always the first open one (a chain
    // of codes of lengths 1, 2, 3, ...), 2 either
    auto random_code = [&](unsigned n, unsigned leaves) {
        const unsigned policy = rng.below(3);
        std::vector<unsigned> depth{0};
        while (depth.size() < leaves) {
            std::vector<std::size_t> open;
            for (std::size_t i = 0; i < depth.size(); ++i)
                if (depth[i] < 15) open.push_back(i);
            if (open.empty()) break;
            const bool pick_random = policy == 0 || (policy == 2 && (rng.next() & 1));
            const std::size_t j = pick_random ? open[rng.below(static_cast<std::uint32_t>(open.size()))] : open[0];
            const unsigned d = ++depth[j];
            depth.push_back(d);
        }
        std::vector<unsigned> syms(n);
        for (unsigned i = 0; i < n; ++i) syms[i] = i;
        for (unsigned i = n; i > 1; --i) std::swap(syms[i - 1], syms[rng.next() % i]);
        if (n > 256) std::swap(*std::find(syms.begin(), syms.end(), 256u), syms[0]);  // end of block coded
        Lens lens(n, 0);
        for (std::size_t i = 0; i < depth.size(); ++i) lens[syms[i]] = static_cast<std::uint16_t>(depth[i]);
        return lens;
    };
    for (int it = 0; it < 300; ++it) {
        const unsigned nlit = 257 + rng.below(30), ndist = 2 + rng.below(29);
        // few leaves keep short codes (down to length 1) beside long ones
        auto leaves = [&](unsigned n) { return std::min(n, rng.next() & 1 ? 12 + rng.below(8) : 2 + rng.below(n - 1)); };
        const Lens lit = random_code(nlit, leaves(nlit));
        const Lens dist = random_code(ndist, leaves(ndist));
        QelInflateTable t;
        std::memset(&t, 0, sizeof t);
        ASSERT_EQ(build(lit, dist, t), qelStatusOk) << it;
        if (t.kind == 1) check_two_level(t.codeTable, lit, dist);
    }
}

TEST(InflateTables, FixedTable) {
    const std::uint8_t* f = qel::deflate::inflate::fixed_table();
    Lens lit = fixed_lit();
    Lens d30(30, 5);
    // the kind-1 build, symbols 286 and 287 marked invalid (class 7, 8 bits)
    check_two_level(f, lit, d30);
    const auto codes = canonical(lit);
    for (unsigned s : {286u, 287u}) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t idx = rev(codes[s], 8) | (x << 8);
            EXPECT_EQ(f[1536 + idx], 0x78) << s;
            EXPECT_EQ(f[idx], 0) << s;
        }
    }
    for (std::uint32_t code : {30u, 31u})
        for (std::uint32_t x = 0; x < 32; ++x) EXPECT_GE(f[5632 + (rev(code, 5) | (x << 5))], 0xE0) << code;
    for (unsigned i = 1024; i < 1536; ++i) ASSERT_EQ(f[i] | f[1536 + i], 0) << i;
    for (unsigned i = 1024; i < 1280; ++i) ASSERT_EQ(f[3072 + 2 * i] | f[3073 + 2 * i] | f[5632 + i], 0) << i;
}

TEST(InflateTables, SingleLevelLayout) {
    Lens lit = fixed_lit();
    Lens dist(30, 5);
    dist[0] = dist[1] = 4;
    QelInflateTable t;
    std::memset(&t, 0, sizeof t);
    ASSERT_EQ(build(lit, dist, t), qelStatusOk);
    ASSERT_EQ(t.kind, 2u);
    ASSERT_EQ(t.maxLitLen, 9u);
    ASSERT_EQ(t.maxDistLen, 5u);
    const auto lc = canonical(lit), dc = canonical(dist);
    auto lit_entry = [&](unsigned idx) { return t.codeTable[2 * idx] | (t.codeTable[2 * idx + 1] << 8); };
    for (unsigned s = 0; s < 286; ++s) {
        const unsigned l = lit[s];
        unsigned want;
        if (s < 256) want = (s << 8) | l;
        else if (s == 256) want = 0xF0 | l;
        else want = ((kLenBase[s - 257] - 3u) << 8) | ((8u + kLenExtra[s - 257]) << 4) | l;
        for (std::uint32_t idx = rev(lc[s], l); idx < 512; idx += 1u << l) ASSERT_EQ(lit_entry(idx), want) << s;
    }
    EXPECT_EQ(lit_entry(rev(lc[285], 8)), 0xFF88);
    EXPECT_EQ(lit_entry(rev(lc[264], 7)), 0x0787);
    const std::uint8_t* dinfo = t.codeTable + 2 * 512;
    const std::uint8_t* dval = dinfo + 1024;
    for (unsigned c = 0; c < 30; ++c)
        for (std::uint32_t idx = rev(dc[c], dist[c]); idx < 32; idx += 1u << dist[c]) {
            ASSERT_EQ(dinfo[idx], (kDistExtra[c] << 4) | dist[c]) << c;
            ASSERT_EQ(dval[2 * idx] | (dval[2 * idx + 1] << 8), kDistBase[c]) << c;
        }
}

}  // namespace
