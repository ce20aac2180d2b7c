// The fastest Deflate level: the one-pass coder, its statistics pass, the
// code tables and the block header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "fastest_util.h"
#include "qeldc.h"
#include "symbol_decoder.h"

namespace {

using namespace fastest_test;
using qeltest::Gen;

std::uint32_t len_of(std::uint32_t e) { return e >> 16; }

// Kraft sum scaled to 2^16 of a table's lengths.
std::uint64_t kraft(const std::uint32_t* t, int n) {
    std::uint64_t s = 0;
    for (int i = 0; i < n; ++i)
        if (len_of(t[i]) != 0 && len_of(t[i]) <= 16) s += std::uint64_t{1} << (16 - len_of(t[i]));
    return s;
}

// ---- argument checks -------------------------------------------------------

TEST(FastestCoder, ChecksInOrderAndWriteNothing) {
    Bytes src(1000, 'a');
    std::vector<std::int32_t> head(256, -32768);
    Tables t = tables_from(src);
    struct Case {
        const char* what;
        QelStatus want;
        void (*tweak)(const std::uint8_t**& pp, std::uint32_t*& len, std::uint32_t& win, std::uint32_t& hash,
                      std::uint32_t& dst_len, std::uint32_t& dst_idx, bool& lit, bool& dist, bool& hdr,
                      std::uint32_t& hbits, std::uint32_t& idx);
    };
    using P = const std::uint8_t**;
    const Case cases[] = {
        {"null length", qelStatusNullPointer, [](P&, std::uint32_t*& l, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&) { l = nullptr; }},
        {"window 128", qelStatusSizeError, [](P&, std::uint32_t*&, std::uint32_t& w, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&) { w = 128; }},
        {"window 65536", qelStatusSizeError, [](P&, std::uint32_t*&, std::uint32_t& w, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&) { w = 65536; }},
        {"hash 131072", qelStatusSizeError, [](P&, std::uint32_t*&, auto&, std::uint32_t& h, auto&, auto&, auto&, auto&, auto&, auto&, auto&) { h = 131072; }},
        {"index at length", qelStatusSizeError, [](P&, std::uint32_t*&, auto&, auto&, std::uint32_t& dl, std::uint32_t& di, auto&, auto&, auto&, auto&, auto&) { di = dl; }},
        {"tables without distance", qelStatusNullPointer, [](P&, std::uint32_t*&, auto&, auto&, auto&, auto&, auto&, bool& d, auto&, auto&, auto&) { d = false; }},
        {"header of 0 bits", qelStatusSizeError, [](P&, std::uint32_t*&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, std::uint32_t& hb, auto&) { hb = 0; }},
        {"distance table alone", qelStatusNullPointer, [](P&, std::uint32_t*&, auto&, auto&, auto&, auto&, bool& l, auto&, bool& h, auto&, auto&) { l = false; h = false; }},
        {"header with fixed code", qelStatusNullPointer, [](P&, std::uint32_t*&, auto&, auto&, auto&, auto&, bool& l, bool& d, auto&, auto&, auto&) { l = false; d = false; }},
        {"stream start without header", qelStatusNullPointer, [](P&, std::uint32_t*&, auto&, auto&, auto&, auto&, auto&, auto&, bool& h, auto&, auto&) { h = false; }},
        {"header does not fit", qelStatusSizeError, [](P&, std::uint32_t*&, auto&, auto&, std::uint32_t& dl, auto&, auto&, auto&, auto&, auto&, auto&) { dl = 20; }},
        {"header does not fit the room", qelStatusSizeError, [](P&, std::uint32_t*&, auto&, auto&, std::uint32_t& dl, std::uint32_t& di, auto&, auto&, auto&, auto&, auto&) { dl = 1000; di = 990; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t* p = src.data();
        const std::uint8_t** pp = &p;
        std::uint32_t rem = 1000, idx = 0, win = 32768, hash = 256, dst_len = 4096, dst_idx = 0, hbits = t.header_bits;
        std::uint32_t* plen = &rem;
        bool lit = true, dist = true, hdr = true;
        c.tweak(pp, plen, win, hash, dst_len, dst_idx, lit, dist, hdr, hbits, idx);
        std::uint16_t bb = 5;
        std::uint32_t bc = 3;
        Bytes dst(4096, 0xEE);
        const auto head_before = head;
        const std::uint32_t di_before = dst_idx;
        const QelStatus st = qelsDeflateLZ77FastestPrecompHeader_8u(
            pp, plen, &idx, src.data(), win, head.data(), hash, &bb, &bc, dst.data(), dst_len, &dst_idx,
            lit ? t.lit : nullptr, dist ? t.dist : nullptr, hdr ? t.header : nullptr, hbits, 0);
        EXPECT_EQ(st, c.want);
        EXPECT_EQ(p, src.data());
        EXPECT_EQ(rem, 1000u);
        EXPECT_EQ(idx, 0u);
        EXPECT_EQ(bb, 5);
        EXPECT_EQ(bc, 3u);
        EXPECT_EQ(dst_idx, di_before);
        EXPECT_EQ(head, head_before);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
    // The header-less form cannot start a stream with tables.
    const std::uint8_t* p = src.data();
    std::uint32_t rem = 1000, idx = 0, dst_idx = 0, bc = 3;
    std::uint16_t bb = 5;
    Bytes dst(4096);
    EXPECT_EQ(qelsDeflateLZ77Fastest_8u(&p, &rem, &idx, p, 32768, head.data(), 256, &bb, &bc, dst.data(), 4096,
                                        &dst_idx, t.lit, t.dist, 0),
              qelStatusNullPointer);
    std::uint32_t ls[286], ds[30];
    EXPECT_EQ(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 32768, head.data(), 256, ls, nullptr, 0),
              qelStatusNullPointer);
    EXPECT_EQ(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 255, head.data(), 256, ls, ds, 0),
              qelStatusSizeError);
    EXPECT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, t.lit, nullptr), qelStatusNullPointer);
    std::uint32_t hb = 0, hbits = 0;
    EXPECT_EQ(qelsDeflateLZ77FastestGenHeader_8u(t.lit, t.dist, t.header, &hb, nullptr), qelStatusNullPointer);
    EXPECT_EQ(hbits, 0u);
}

// ---- worked examples -------------------------------------------------------

struct BitList {
    Bytes bytes;
    std::uint64_t acc = 0;
    std::uint32_t n = 0;
    void put(std::uint32_t v, std::uint32_t bits) {
        acc |= std::uint64_t{v} << n;
        n += bits;
        while (n >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
};

TEST(FastestCoder, TenThousandZerosWithTheFixedCode) {
    const Bytes zeros(10000, 0);
    CodeSetup s;
    s.final_flush = 0;
    const Coded c = code_calls(zeros, {}, s);
    ASSERT_TRUE(c.ok);
    // A literal 0, a match of 258 at distance 1, then matches of 258 at
    // distance 255 while 259 or more bytes are left.
    std::uint32_t lit[288], dist[30];
    fixed_tables(lit, dist);
    BitList want;
    want.put(lit[0] & 0xFFFF, 8);
    want.put(lit[285] & 0xFFFF, 8);
    want.put(dist[0] & 0xFFFF, 5);
    std::uint32_t p = 259;
    while (p + 258 < 10000) {
        want.put(lit[285] & 0xFFFF, 8);
        want.put(dist[15] & 0xFFFF, 5);
        want.put(255 - 193, 6);
        p += 258;
    }
    EXPECT_EQ(c.consumed, p);
    EXPECT_EQ(c.consumed, 9805u);
    EXPECT_EQ(c.bytes, want.bytes);
    EXPECT_EQ(c.bit_count, want.n);
    EXPECT_EQ(c.bit_buf, want.acc);
    // Each match start leaves its third following position in the head table.
    EXPECT_EQ(*std::max_element(c.head.begin(), c.head.end()), static_cast<std::int32_t>(p - 258 + 3));
}

TEST(FastestCoder, ShortSourcesWithoutFlush) {
    for (std::size_t n : {1u, 3u, 4u, 100u, 258u, 259u}) {
        SCOPED_TRACE(n);
        const Bytes data = qeltest::generate(Gen::text, n, 3);
        CodeSetup s;
        s.final_flush = 0;
        const Coded fixed = code_calls(data, {}, s);
        ASSERT_TRUE(fixed.ok);
        EXPECT_EQ(fixed.consumed, n > 258 ? 1u : 0u);
        EXPECT_EQ(fixed.bytes.size() * 8 + fixed.bit_count, n > 258 ? 8u : 0u);
        // With tables a short stream always codes its first byte, its hash
        // entered only when 4 bytes exist.
        const Tables t = tables_from(data);
        s.tables = &t;
        s.bit_buf = 5;
        s.bit_count = 3;
        const Coded tabled = code_calls(data, {}, s);
        ASSERT_TRUE(tabled.ok);
        EXPECT_EQ(tabled.consumed, 1u);
        EXPECT_EQ(tabled.bytes.size() * 8 + tabled.bit_count, t.header_bits + len_of(t.lit[data[0]]));
        const auto entered = std::count(tabled.head.begin(), tabled.head.end(), 0);
        EXPECT_EQ(entered, n >= 4 ? 1 : 0);
    }
}

TEST(FastestCoder, HeaderFollowsThePendingBits) {
    // A 100-bit header behind 3 pending bits: output bits 0..2 are the
    // pending ones, then header bits 3..99.
    qeltest::Rng rng(7);
    Tables t = tables_from(qeltest::generate(Gen::text, 5000, 1));
    for (auto& b : t.header) b = static_cast<std::uint8_t>(rng.next());
    t.header_bits = 100;
    const Bytes data = qeltest::generate(Gen::text, 600, 2);
    CodeSetup s;
    s.tables = &t;
    s.bit_buf = 6;
    s.bit_count = 3;
    s.final_flush = 0;
    const Coded c = code_calls(data, {}, s);
    ASSERT_TRUE(c.ok);
    ASSERT_GE(c.bytes.size(), 13u);
    auto bit = [](const std::uint8_t* b, std::size_t i) { return (b[i >> 3] >> (i & 7)) & 1; };
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bit(c.bytes.data(), i), (6 >> i) & 1) << i;
    for (std::size_t i = 3; i < 100; ++i) EXPECT_EQ(bit(c.bytes.data(), i), bit(t.header, i)) << i;
}

// ---- the statistics pass ---------------------------------------------------

TEST(FastestStats, CountWhatTheCoderEmits) {
    std::uint32_t lit[288], dist[30];
    fixed_tables(lit, dist);
    for (const auto& in : qeltest::generated_set(70000, 5)) {
        SCOPED_TRACE(in.name);
        // History from a first call, then both passes over the rest.
        CodeSetup s;
        s.final_flush = 0;
        const Coded first = code_calls(Bytes(in.data.begin(), in.data.begin() + 30000), {}, s);
        auto head = first.head;
        std::uint32_t ls[286] = {}, ds[30] = {};
        const std::uint8_t* p = in.data.data() + first.consumed;
        std::uint32_t rem = static_cast<std::uint32_t>(in.data.size() - first.consumed), idx = first.consumed;
        ASSERT_EQ(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 32768, head.data(), 65536, ls, ds, 0),
                  qelStatusOk);
        const Coded all = code_calls(in.data, {30000, in.data.size()}, s);
        ASSERT_TRUE(all.ok);
        EXPECT_EQ(idx, all.consumed);
        EXPECT_EQ(head, all.head);
        // Decode the second call's symbols.
        const Bytes all_bits = with_pending(all), first_bits = with_pending(first);
        const Decoded d = decode_symbols(all_bits.data(), size_bits(all), 0, lit, dist, all.consumed);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.out, Bytes(in.data.begin(), in.data.begin() + all.consumed));
        const Decoded d1 = decode_symbols(first_bits.data(), size_bits(first), 0, lit, dist, first.consumed);
        ASSERT_TRUE(d1.ok);
        for (int i = 0; i < 286; ++i) EXPECT_EQ(ls[i], d.lit_counts[i] - d1.lit_counts[i]) << i;
        for (int i = 0; i < 30; ++i) EXPECT_EQ(ds[i], d.dist_counts[i] - d1.dist_counts[i]) << i;
    }
}

TEST(FastestStats, FlushTailCountsLiteralsAndAddsUp) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 300u, 5000u}) {
        SCOPED_TRACE(n);
        const Bytes data = qeltest::generate(Gen::periodic, n, 1);
        std::vector<std::int32_t> head(4096, -32768);
        std::uint32_t ls[286] = {}, ds[30] = {};
        std::uint8_t dummy = 0;
        const std::uint8_t* p = n ? data.data() : &dummy;
        std::uint32_t rem = static_cast<std::uint32_t>(n), idx = 0;
        ASSERT_EQ(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 32768, head.data(), 4096, ls, ds, 2),
                  qelStatusOk);
        EXPECT_EQ(rem, 0u);
        EXPECT_EQ(idx, n);
        // Every byte is covered once: literals plus match lengths.
        std::uint64_t matches = 0;
        for (int i = 257; i < 286; ++i) matches += ls[i];
        EXPECT_EQ(matches, std::accumulate(ds, ds + 30, std::uint64_t{0}));
        for (std::int32_t e : head) EXPECT_LE(std::int64_t{e} + 4, std::int64_t(n));
    }
}

// ---- code tables -----------------------------------------------------------

TEST(FastestTables, AllZeroCounts) {
    std::uint32_t ls[286] = {}, ds[30] = {}, lit[286], dist[30];
    ASSERT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, lit, dist), qelStatusOk);
    int l8 = 0, l9 = 0, d4 = 0, d5 = 0;
    for (std::uint32_t e : lit) l8 += len_of(e) == 8, l9 += len_of(e) == 9;
    for (std::uint32_t e : dist) d4 += len_of(e) == 4, d5 += len_of(e) == 5;
    EXPECT_EQ(l8, 226);
    EXPECT_EQ(l9, 60);
    EXPECT_EQ(d4, 2);
    EXPECT_EQ(d5, 28);
    EXPECT_EQ(kraft(lit, 286), 65536u);
    EXPECT_EQ(kraft(dist, 30), 65536u);
}

TEST(FastestTables, OneHeavyDistance) {
    std::uint32_t ls[286] = {}, ds[30] = {}, lit[286], dist[30];
    ds[7] = 1u << 20;
    ASSERT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, lit, dist), qelStatusOk);
    EXPECT_EQ(len_of(dist[7]), 1u);
    int l5 = 0, l6 = 0;
    for (std::uint32_t e : dist) l5 += len_of(e) == 5, l6 += len_of(e) == 6;
    EXPECT_EQ(l5, 3);
    EXPECT_EQ(l6, 26);
}

TEST(FastestTables, DeepCodesAreLimited) {
    // Fibonacci counts over 30 literals would need 29 bits.
    std::uint32_t ls[286] = {}, ds[30] = {}, lit[286], dist[30];
    std::uint32_t a = 1, b = 1;
    for (int i = 0; i < 30; ++i) {
        ls[i] = a;
        const std::uint32_t c = a + b;
        a = b;
        b = c;
    }
    for (int i = 0; i < 20; ++i) ds[i] = 1u << i;
    ASSERT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, lit, dist), qelStatusOk);
    std::uint32_t lmax = 0, dmax = 0;
    for (std::uint32_t e : lit) lmax = std::max(lmax, len_of(e));
    for (std::uint32_t e : dist) dmax = std::max(dmax, len_of(e));
    EXPECT_LE(lmax, 15u);
    EXPECT_LE(dmax, 9u);
    EXPECT_EQ(kraft(lit, 286), 65536u);
    EXPECT_EQ(kraft(dist, 30), 65536u);
    // Canonical: within one length, codes rise with the symbol.
    auto canon = [](std::uint32_t e) {
        std::uint32_t r = 0, n = len_of(e);
        for (std::uint32_t i = 0; i < n; ++i) r |= ((e >> i) & 1u) << (n - 1 - i);
        return r;
    };
    for (int i = 0; i < 285; ++i)
        for (int j = i + 1; j < 286; ++j)
            if (len_of(lit[i]) == len_of(lit[j])) {
                ASSERT_LT(canon(lit[i]), canon(lit[j]));
            }
}

// Code lengths by the plain list merge: the two lightest nodes merge and the
// merged node goes before the first remaining node at least as heavy. The
// weights are either distinct (the sorted order is unique) or all equal
// (the index sort leaves them in symbol order), so only the merge decides
// the ties (a merged node against a leaf or another merged node).
std::vector<std::uint32_t> list_merge_lengths(const std::vector<std::uint32_t>& w) {
    struct Node { std::uint64_t weight; std::vector<int> syms; };
    std::vector<Node> list;
    for (int s = 0; s < static_cast<int>(w.size()); ++s) list.push_back({w[s], {s}});
    std::stable_sort(list.begin(), list.end(), [](const Node& a, const Node& b) { return a.weight < b.weight; });
    std::vector<std::uint32_t> len(w.size(), 1);
    while (list.size() > 2) {
        Node m{list[0].weight + list[1].weight, list[1].syms};
        m.syms.insert(m.syms.end(), list[0].syms.begin(), list[0].syms.end());
        for (int s : m.syms) ++len[s];
        list.erase(list.begin(), list.begin() + 2);
        auto at = std::find_if(list.begin(), list.end(), [&](const Node& x) { return x.weight >= m.weight; });
        list.insert(at, m);
    }
    return len;
}

// The lengths of the first raise k that keeps them within the limit.
std::vector<std::uint32_t> raised_lengths(const std::vector<std::uint32_t>& counts, std::uint32_t limit) {
    for (std::uint32_t k = 0;; ++k) {
        std::vector<std::uint32_t> w(counts);
        for (auto& x : w) x += k;
        auto len = list_merge_lengths(w);
        if (*std::max_element(len.begin(), len.end()) <= limit) return len;
    }
}

TEST(FastestTables, MergeTiesFollowTheListOrder) {
    // Distinct counts drawn from narrow ranges, so that merged weights often
    // equal leaves and each other; every count is at least 1 (a zero would
    // weigh as much as a 1). Raising keeps the counts distinct. Then all
    // counts equal, where the merged nodes tie with one another.
    qeltest::Rng rng(77);
    for (int round = 0; round < 42; ++round) {
        const std::uint32_t span = round < 20 ? 2 : 40;
        std::vector<std::uint32_t> lc(286), dc(30);
        auto distinct = [&](std::vector<std::uint32_t>& v) {
            // The last rounds: all counts equal (0 or 5).
            if (round >= 40) {
                std::fill(v.begin(), v.end(), round == 40 ? 0u : 5u);
                return;
            }
            std::vector<std::uint32_t> pool(v.size() * span);
            std::iota(pool.begin(), pool.end(), 1u);
            for (std::size_t i = 0; i < v.size(); ++i) std::swap(pool[i], pool[i + rng.below(static_cast<std::uint32_t>(pool.size() - i))]);
            std::copy(pool.begin(), pool.begin() + v.size(), v.begin());
        };
        distinct(lc);
        distinct(dc);
        std::uint32_t lit[286], dist[30];
        ASSERT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(lc.data(), dc.data(), lit, dist), qelStatusOk);
        const auto ll = raised_lengths(lc, 15), dl = raised_lengths(dc, 9);
        for (int s = 0; s < 286; ++s) ASSERT_EQ(len_of(lit[s]), ll[s]) << "round " << round << " literal " << s;
        for (int s = 0; s < 30; ++s) ASSERT_EQ(len_of(dist[s]), dl[s]) << "round " << round << " distance " << s;
    }
}

TEST(FastestTables, HugeSkewFailsButFillsTables) {
    // Counts far too steep for 4096 raises: the status says so, the tables
    // are still filled and the header writer copes with the long lengths.
    std::uint32_t ls[286] = {}, ds[30] = {}, lit[286], dist[30];
    std::uint64_t a = 1, b = 2;
    for (int i = 0; i < 44; ++i) {
        ls[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(a * 4096, 0xFFFFFFFFu));
        const std::uint64_t c = a + b;
        a = b;
        b = c;
    }
    EXPECT_EQ(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, lit, dist), qelStatusFailure);
    std::uint32_t lmax = 0;
    for (std::uint32_t e : lit) lmax = std::max(lmax, len_of(e));
    EXPECT_GT(lmax, 15u);
    std::uint8_t hdr[563 + 16];
    std::memset(hdr, 0xEE, sizeof hdr);
    std::uint32_t bytes = 0, bits = 0;
    EXPECT_EQ(qelsDeflateLZ77FastestGenHeader_8u(lit, dist, hdr, &bytes, &bits), qelStatusOk);
    EXPECT_LE(bytes, 563u);
    EXPECT_EQ(bytes, (bits + 7) / 8);
    for (std::size_t i = bytes; i < sizeof hdr; ++i) EXPECT_EQ(hdr[i], 0xEE);
}

// ---- the header ------------------------------------------------------------

// Reads a dynamic block header back into its 286 + 30 lengths.
bool parse_header(const std::uint8_t* h, std::size_t bits, std::uint8_t* lens) {
    BitReader br{h, bits};
    bool ok = true;
    if (br.bits(3, ok) != 5 || br.bits(5, ok) != 29 || br.bits(5, ok) != 29) return false;
    const unsigned hclen = br.bits(4, ok) + 4;
    std::uint32_t cl[19] = {};
    std::uint8_t cl_len[19] = {};
    for (unsigned i = 0; i < hclen; ++i) cl_len[qel::deflate::kCodeLengthOrder[i]] = static_cast<std::uint8_t>(br.bits(3, ok));
    // Canonical code-length code.
    std::uint32_t next = 0;
    for (unsigned l = 1; l <= 7; ++l, next <<= 1)
        for (unsigned s = 0; s < 19; ++s)
            if (cl_len[s] == l) {
                std::uint32_t r = 0;
                for (unsigned i = 0; i < l; ++i) r |= ((next >> i) & 1u) << (l - 1 - i);
                cl[s] = r | (l << 16);
                ++next;
            }
    Code code(cl, 19);
    for (unsigned list = 0; list < 2; ++list) {
        const unsigned n = list ? 30 : 286;
        std::uint8_t* out = lens + (list ? 286 : 0);
        unsigned i = 0;
        int prev = -1;
        while (i < n) {
            const int s = code.read(br);
            if (s < 0) return false;
            unsigned r = 1;
            std::uint8_t v = static_cast<std::uint8_t>(s);
            if (s == 16) { if (prev < 0) return false; r = 3 + br.bits(2, ok); v = static_cast<std::uint8_t>(prev); }
            else if (s == 17) { r = 3 + br.bits(3, ok); v = 0; }
            else if (s == 18) { r = 11 + br.bits(7, ok); v = 0; }
            if (i + r > n) return false;
            for (unsigned k = 0; k < r; ++k) out[i++] = v;
            prev = s >= 16 ? (s == 16 ? prev : -1) : (s == 0 ? -1 : s);
        }
    }
    return ok && br.pos == bits;
}

TEST(FastestHeader, DescribesTheLengths) {
    std::uint32_t fixed_lit[288], fixed_dist[30];
    fixed_tables(fixed_lit, fixed_dist);
    std::vector<std::pair<const char*, Tables>> sets;
    Tables f;
    std::copy(fixed_lit, fixed_lit + 286, f.lit);
    std::copy(fixed_dist, fixed_dist + 30, f.dist);
    sets.push_back({"fixed lengths", f});
    sets.push_back({"no data", tables_from({})});
    for (const auto& in : qeltest::generated_set(20000, 9)) sets.push_back({"generated", tables_from(in.data)});
    for (auto& [name, t] : sets) {
        SCOPED_TRACE(name);
        std::uint32_t bytes = 0, bits = 0;
        ASSERT_EQ(qelsDeflateLZ77FastestGenHeader_8u(t.lit, t.dist, t.header, &bytes, &bits), qelStatusOk);
        t.header_bits = bits;
        EXPECT_EQ(bytes, (bits + 7) / 8);
        EXPECT_LE(bytes, 563u);
        std::uint8_t lens[316];
        ASSERT_TRUE(parse_header(t.header, bits, lens));
        for (int i = 0; i < 286; ++i) EXPECT_EQ(lens[i], len_of(t.lit[i])) << i;
        for (int i = 0; i < 30; ++i) EXPECT_EQ(lens[286 + i], len_of(t.dist[i])) << i;
        // The header and the tables make a stream zlib reads (the fixed
        // lengths cut to 286 symbols are an incomplete code it refuses).
        if (std::string(name) == "fixed lengths") continue;
        const Bytes data = qeltest::generate(Gen::text, 3000, 4);
        CodeSetup s;
        s.tables = &t;
        const Bytes stream = raw_stream(data, {}, s);
        Bytes back;
        ASSERT_TRUE(zlib_inflate_raw(stream, back));
        EXPECT_EQ(back, data);
    }
}

// ---- round trips and splits ------------------------------------------------

void check_round_trip(const Bytes& data, const Tables* t, const std::vector<std::size_t>& cuts) {
    CodeSetup s;
    s.tables = t;
    const Bytes one = raw_stream(data, {}, s);
    ASSERT_FALSE(one.empty());
    Bytes back;
    ASSERT_TRUE(zlib_inflate_raw(one, back));
    ASSERT_EQ(back, data);
    ASSERT_TRUE(libdeflate_inflate_raw(one, data.size(), back));
    ASSERT_EQ(back, data);
    // A split stream is the same bits unless a call's end lies at or below
    // 258 with tables (then that call codes its first byte at once).
    std::vector<std::size_t> c2;
    for (std::size_t c : cuts)
        if (t == nullptr || c > 258) c2.push_back(c);
    EXPECT_EQ(raw_stream(data, c2, s), one);
}

TEST(FastestRoundTrip, GeneratedDataFixedAndSampledTables) {
    for (std::size_t size : {0u, 1u, 5u, 258u, 259u, 262u, 1000u, 70000u, 300000u}) {
        for (const auto& in : qeltest::generated_set(size, static_cast<std::uint32_t>(size))) {
            SCOPED_TRACE(in.name + " " + std::to_string(size));
            const Tables t = tables_from(Bytes(in.data.begin(), in.data.begin() + std::min<std::size_t>(size, 20000)));
            const auto cuts = random_cuts(size, size > 1000 ? 12 : 4, size * 31 + in.name.size());
            check_round_trip(in.data, nullptr, cuts);
            check_round_trip(in.data, &t, cuts);
        }
    }
}

TEST(FastestRoundTrip, RealFiles) {
    for (const auto& f : qeltest::real_files(1u << 20)) {
        SCOPED_TRACE(f.name);
        const Tables t = tables_from(Bytes(f.data.begin(), f.data.begin() + std::min<std::size_t>(f.data.size(), 65536)));
        const auto cuts = random_cuts(f.data.size(), 8, f.data.size());
        check_round_trip(f.data, nullptr, cuts);
        check_round_trip(f.data, &t, cuts);
    }
}

TEST(FastestRoundTrip, EveryCutOfASmallBuffer) {
    const Bytes data = qeltest::generate(Gen::text, 1200, 11);
    const Tables t = tables_from(data);
    CodeSetup s;
    const Bytes one_fixed = raw_stream(data, {}, s);
    s.tables = &t;
    const Bytes one_tables = raw_stream(data, {}, s);
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        SCOPED_TRACE(cut);
        s.tables = nullptr;
        ASSERT_EQ(raw_stream(data, {cut}, s), one_fixed);
        if (cut > 258) {
            s.tables = &t;
            ASSERT_EQ(raw_stream(data, {cut}, s), one_tables);
        }
    }
}

TEST(FastestRoundTrip, TightRoomStopsCleanly) {
    // Tiny destinations force the careful paths: matches turn into literals
    // below 4 bytes of room, and elements that would overflow the bit
    // buffer wait for the next call. The stream still decodes.
    const Bytes data = qeltest::generate(Gen::text, 6000, 3);
    const Tables t = tables_from(data);
    for (std::uint32_t room : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 100u}) {
        for (const Tables* tp : {static_cast<const Tables*>(nullptr), &t}) {
            SCOPED_TRACE(std::to_string(room) + (tp ? " tables" : " fixed"));
            CodeSetup s;
            s.tables = tp;
            s.room = room;
            s.first_room = tp ? 1000 : 0;  // the first call takes the header
            const Bytes stream = raw_stream(data, {}, s);
            Bytes back;
            ASSERT_TRUE(zlib_inflate_raw(stream, back));
            EXPECT_EQ(back, data);
        }
    }
}

TEST(FastestRoundTrip, LiteralStretchesCodeLikeTheElementLoop) {
    // Incompressible stretches (parsed ahead with hashes computed in runs,
    // literals coded in groups) between compressible ones, with matches right
    // at the stretch ends: the same bits as the loop that codes element by
    // element, which a room just short of the worst case selects, in one call
    // and in many; for head tables whose masks use all, few or uneven hash
    // bits. The statistics pass parses such stretches the same way and must
    // count what the coder emits.
    Bytes data;
    std::uint64_t seed = 1;
    for (const std::size_t n : {9000, 3000, 5000, 300, 20000, 12000, 4095, 4097, 70000, 2000}) {
        const Bytes part = qeltest::generate((data.size() / 1000) % 2 ? Gen::random : Gen::text, n, seed++);
        data.insert(data.end(), part.begin(), part.end());
        data.insert(data.end(), data.begin() + 100, data.begin() + 400);  // a match where the stretch ends
    }
    std::uint32_t fixed_lit[288], fixed_dist[30];
    fixed_tables(fixed_lit, fixed_dist);
    const Tables t = tables_from(Bytes(data.begin(), data.begin() + 30000));
    for (const std::uint32_t hash_size : {65536u, 256u, 5000u})
    for (const Tables* tp : {static_cast<const Tables*>(nullptr), &t}) {
        SCOPED_TRACE(hash_size);
        CodeSetup roomy;
        roomy.tables = tp;
        roomy.hash_size = hash_size;
        if (tp == nullptr) {
            CodeSetup open = roomy;
            open.final_flush = 0;
            const Coded c = code_calls(data, {}, open);
            std::vector<std::int32_t> head(hash_size, -32768);
            std::uint32_t ls[286] = {}, ds[30] = {};
            const std::uint8_t* p = data.data();
            std::uint32_t rem = static_cast<std::uint32_t>(data.size()), idx = 0;
            ASSERT_EQ(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 32768, head.data(), hash_size, ls, ds, 0),
                      qelStatusOk);
            EXPECT_EQ(idx, c.consumed);
            EXPECT_EQ(head, c.head);
            const Bytes bits = with_pending(c);
            const Decoded d = decode_symbols(bits.data(), size_bits(c), 0, fixed_lit, fixed_dist, c.consumed);
            ASSERT_TRUE(d.ok);
            EXPECT_TRUE(std::equal(ls, ls + 286, d.lit_counts));
            EXPECT_TRUE(std::equal(ds, ds + 30, d.dist_counts));
        }
        CodeSetup tight = roomy;
        tight.room = static_cast<std::uint32_t>(2 * data.size() + 15);
        const Coded a = code_calls(data, {}, roomy), b = code_calls(data, {}, tight);
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(a.bit_count, b.bit_count);
        EXPECT_EQ(a.head, b.head);
        const Coded split = code_calls(data, random_cuts(data.size(), 25, 3), roomy);
        EXPECT_EQ(split.bytes, a.bytes);
        const Bytes stream = raw_stream(data, {}, roomy);
        Bytes back;
        ASSERT_TRUE(libdeflate_inflate_raw(stream, data.size(), back));
        EXPECT_EQ(back, data);
    }
}

// ---- the mended bounds -----------------------------------------------------

TEST(FastestBounds, NothingIsHashedPastTheEnd) {
    // Sources that end right after a match in the flush tail, or are too
    // short to hash: every buffer is exactly its size, so a read past it is
    // caught by the sanitizer, and no head entry may name a position whose
    // four bytes are not all in the source.
    const Tables t = tables_from(qeltest::generate(Gen::text, 4000, 1));
    for (std::size_t n = 1; n < 300; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = "abcd"[i % 4];
        for (const Tables* tp : {static_cast<const Tables*>(nullptr), &t}) {
            SCOPED_TRACE(n);
            CodeSetup s;
            s.tables = tp;
            s.bit_buf = tp ? 5 : 3;
            s.bit_count = 3;
            const Coded c = code_calls(data, {}, s);
            ASSERT_TRUE(c.ok);
            EXPECT_EQ(c.consumed, n);
            for (std::int32_t e : c.head) ASSERT_LE(std::int64_t{e} + 4, std::int64_t(n));
        }
    }
}

TEST(FastestBounds, SixteenBitCodeLengths) {
    // Lengths of 16 bits for every length and distance symbol: a match then
    // takes up to 50 bits. The decoder here reads any lengths.
    Tables t;
    std::uint16_t lens[286];
    for (int s = 0; s < 286; ++s) lens[s] = s < 255 ? 8 : 16;
    auto assign = [](const std::uint16_t* l, int n, std::uint32_t* out) {
        std::uint32_t next = 0;
        for (unsigned len = 1; len <= 16; ++len, next <<= 1)
            for (int s = 0; s < n; ++s)
                if (l[s] == len) {
                    std::uint32_t r = 0;
                    for (unsigned i = 0; i < len; ++i) r |= ((next >> i) & 1u) << (len - 1 - i);
                    out[s] = r | (len << 16);
                    ++next;
                }
    };
    assign(lens, 286, t.lit);
    std::uint16_t dl[30];
    std::fill(dl, dl + 30, 16);
    assign(dl, 30, t.dist);
    t.header_bits = 3;  // nothing of the header is copied
    Bytes data = qeltest::generate(Gen::text, 60000, 8);
    const Bytes r = qeltest::generate(Gen::random, 8000, 8);
    data.insert(data.end(), r.begin(), r.end());
    data.insert(data.end(), data.begin() + 1000, data.begin() + 9000);  // far matches with 13 extra bits
    CodeSetup s;
    s.tables = &t;
    const Coded one = code_calls(data, {}, s);
    ASSERT_TRUE(one.ok);
    const Bytes one_bits = with_pending(one);
    const Decoded d = decode_symbols(one_bits.data(), size_bits(one), 0, t.lit, t.dist, data.size());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.out, data);
    EXPECT_GT(std::accumulate(d.dist_counts + 26, d.dist_counts + 30, 0u), 0u);
    for (const auto& cuts : {random_cuts(data.size(), 10, 1), random_cuts(data.size(), 40, 2)}) {
        std::vector<std::size_t> c2;
        for (std::size_t c : cuts)
            if (c > 258) c2.push_back(c);
        const Coded split = code_calls(data, c2, s);
        EXPECT_EQ(split.bytes, one.bytes);
        EXPECT_EQ(split.bit_count, one.bit_count);
    }
    // Tiny rooms with long codes never leave more than 16 bits pending.
    s.room = 5;
    const Coded tight = code_calls(data, {300}, s);
    ASSERT_TRUE(tight.ok);
    EXPECT_LE(tight.bit_count, 16u);
    EXPECT_EQ(tight.consumed, data.size());
    const Bytes tight_bits = with_pending(tight);
    const Decoded dt = decode_symbols(tight_bits.data(), size_bits(tight), 0, t.lit, t.dist, data.size());
    ASSERT_TRUE(dt.ok);
    EXPECT_EQ(dt.out, data);
}

TEST(FastestBounds, SeparateHistoryActsAsIfItPrecededTheSource) {
    // A history in its own buffer (window != source): candidates near its
    // end run on into the source, as in the contiguous layout, and nothing
    // past the history buffer is read (exact-size buffers, sanitizer).
    Bytes data;
    const Bytes unit = qeltest::generate(Gen::text, 700, 5);
    while (data.size() < 60000) data.insert(data.end(), unit.begin(), unit.end() - (data.size() / 700) % 300);
    const Tables t = tables_from(data);
    for (const std::uint32_t win : {256u, 4096u, 32768u})
        for (const std::size_t cut : {std::size_t{300}, std::size_t{5000}, std::size_t{40000}}) {
            SCOPED_TRACE(testing::Message() << "win " << win << " cut " << cut);
            for (const Tables* tp : {static_cast<const Tables*>(nullptr), &t}) {
                CodeSetup s;
                s.tables = tp;
                s.win_size = win;
                s.final_flush = 0;
                const Coded first = code_calls(data, {cut}, s);  // the stream up to about cut
                ASSERT_TRUE(first.ok);
                const std::size_t pos = first.consumed, hist = std::min<std::size_t>(pos, win);
                // The rest, once behind the history in one buffer, once apart.
                Bytes joined(data.begin() + static_cast<std::ptrdiff_t>(pos - hist), data.end());
                Bytes past(data.begin() + static_cast<std::ptrdiff_t>(pos - hist), data.begin() + static_cast<std::ptrdiff_t>(pos));
                Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
                auto run = [&](const std::uint8_t* src, const std::uint8_t* window, std::vector<std::int32_t>& head,
                               Bytes& out, std::uint32_t lit_stat[286], std::uint32_t dist_stat[30]) {
                    std::uint32_t rem = static_cast<std::uint32_t>(rest.size()), idx = static_cast<std::uint32_t>(pos);
                    std::uint32_t srem = rem, sidx = idx, di = 0, bc = first.bit_count;
                    std::uint16_t bb = first.bit_buf;
                    std::vector<std::int32_t> shead = head;
                    const std::uint8_t* sp = src;
                    EXPECT_EQ(qelsDeflateLZ77FastestGetStat_8u(&sp, &srem, &sidx, window, win, shead.data(), 65536,
                                                               lit_stat, dist_stat, 2),
                              qelStatusOk);
                    out.assign(2 * rest.size() + 64, 0);
                    EXPECT_EQ(qelsDeflateLZ77Fastest_8u(&src, &rem, &idx, window, win, head.data(), 65536, &bb, &bc,
                                                        out.data(), static_cast<std::uint32_t>(out.size()), &di,
                                                        tp ? tp->lit : nullptr, tp ? tp->dist : nullptr, 2),
                              qelStatusOk);
                    EXPECT_EQ(rem, 0u);
                    out.resize(di);
                    out.push_back(static_cast<std::uint8_t>(bc));
                    out.push_back(static_cast<std::uint8_t>(bb));
                };
                std::vector<std::int32_t> head_a = first.head, head_b = first.head;
                Bytes out_a, out_b;
                std::uint32_t la[286] = {}, da[30] = {}, lb[286] = {}, db[30] = {};
                run(joined.data() + hist, joined.data() + hist, head_a, out_a, la, da);
                run(rest.data(), past.data() + past.size(), head_b, out_b, lb, db);
                EXPECT_EQ(out_b, out_a);
                EXPECT_EQ(head_b, head_a);
                EXPECT_TRUE(std::equal(la, la + 286, lb) && std::equal(da, da + 30, db));
            }
        }
}

TEST(FastestBounds, RebaseNearTheTopOfThePositions) {
    const Bytes data = qeltest::generate(Gen::text, 100000, 2);
    std::vector<std::int32_t> head(65536, -32768);
    std::uint32_t idx = 0x7FFE8000;
    const std::uint8_t* p = data.data();
    std::uint32_t rem = static_cast<std::uint32_t>(data.size()), di = 0, bc = 0;
    std::uint16_t bb = 0;
    Bytes dst(2 * data.size() + 64);
    ASSERT_EQ(qelsDeflateLZ77Fastest_8u(&p, &rem, &idx, p, 32768, head.data(), 65536, &bb, &bc, dst.data(),
                                        static_cast<std::uint32_t>(dst.size()), &di, nullptr, nullptr, 2),
              qelStatusOk);
    EXPECT_EQ(rem, 0u);
    EXPECT_EQ(idx, 32768u + data.size());
    // The same data from a fresh stream gives the same bits (no candidate
    // is usable at the first position either way).
    CodeSetup s;
    const Coded fresh = code_calls(data, {}, s);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + di), fresh.bytes);
    EXPECT_EQ(bc, fresh.bit_count);
}

}  // namespace
