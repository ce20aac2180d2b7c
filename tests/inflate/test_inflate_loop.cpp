// qelsInflate_8u on hand-made blocks: every split of source and destination
// against one call, stop points and saved elements, the window, the checks
// and invalid data.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_features.h"
#include "deflate/inflate_internal.h"
#include "inflate_test_util.h"
#include "qeldc.h"

namespace {

using inflatetest::canonical;
using inflatetest::kDistBase;
using inflatetest::kDistExtra;
using inflatetest::kLenBase;
using inflatetest::kLenExtra;

using inflatetest::BitWriter;
using inflatetest::Bytes;


// A literal/length + distance code and a writer of elements with it.
struct BlockCode {
    // A length of 0 means that the symbol has no code.
    std::vector<std::uint16_t> lit, dist;  // lengths
    std::vector<std::uint32_t> lit_code, dist_code;
    // The codes are worked out once, here. Changing a length afterwards leaves them stale, so
    // build a new object from the changed lengths, as code_cases does.
    BlockCode(std::vector<std::uint16_t> l, std::vector<std::uint16_t> d) : lit(std::move(l)), dist(std::move(d)) {
        lit_code = canonical(lit);
        dist_code = canonical(dist);
    }
    // Literal/length lengths first and distance lengths right behind them, the layout the table
    // builder is given together with the two counts.
    std::vector<std::uint16_t> all() const {
        std::vector<std::uint16_t> v = lit;
        v.insert(v.end(), dist.begin(), dist.end());
        return v;
    }
    // The symbol must have a code: one with length 0 would silently write no bits.
    void literal(BitWriter& w, unsigned b) const { w.put_code(lit_code[b], lit[b]); }
    void end(BitWriter& w) const { w.put_code(lit_code[256], lit[256]); }
    // Writes a match; the length and distance must have codes.
    void match(BitWriter& w, unsigned len, unsigned d) const {
        // Length 258 has index 28 to itself. The search would stop at index 27, whose base 227 and
        // 5 extra bits also span 258. Other lengths are searched: 20 gives index 12 (base 19, 2
        // extra bits) and the extra value 1.
        unsigned c = 28;
        if (len < 258)
            for (c = 0; c < 28 && !(len >= kLenBase[c] && len < kLenBase[c] + (1u << kLenExtra[c])); ++c) {
            }
        w.put_code(lit_code[257 + c], lit[257 + c]);
        w.put(len - kLenBase[c], kLenExtra[c]);
        // The search has no upper end, so d must be 1 to 32768. Distance 21 gives code 8, with
        // base 17 and 3 extra bits holding 4.
        unsigned k = 0;
        while (!(d >= kDistBase[k] && d < kDistBase[k] + (1u << kDistExtra[k]))) ++k;
        w.put_code(dist_code[k], dist[k]);
        w.put(d - kDistBase[k], kDistExtra[k]);
    }
    // Finds the index as match does, then asks whether the set reaches that symbol and gives it a
    // length. Call it before match when the code may lack symbols.
    bool has_len(unsigned len) const {
        unsigned c = 28;
        if (len < 258)
            for (c = 0; c < 28 && !(len >= kLenBase[c] && len < kLenBase[c] + (1u << kLenExtra[c])); ++c) {
            }
        return lit.size() > 257 + c && lit[257 + c];
    }
    bool has_dist(unsigned d) const {
        unsigned k = 0;
        while (!(d >= kDistBase[k] && d < kDistBase[k] + (1u << kDistExtra[k]))) ++k;
        // The size is tested first because the distance set may be short or empty.
        return dist.size() > k && dist[k];
    }
};

// Deflate's fixed lengths. The 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the literal/length
// code exactly; the 30 distance codes of 5 bits leave two patterns unused, 30 and 31.
BlockCode fixed_code() {
    std::vector<std::uint16_t> l(288), d(30, 5);
    for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return {l, d};
}

struct Element {
    bool is_match;
    unsigned a, b;  // literal, or length and distance
};

// A random element sequence valid for the code, its encoding and its output.
struct Block {
    Bytes stream;
    unsigned skip_bits;  // bits before the block data (none here)
    Bytes expect;
};

// Writes each element and appends its output at the same time, so expect comes from the elements
// themselves and not from a decoder. With a history, matches may reach before the output, where
// the bytes count as zero. The same seed gives the same block.
Block make_block(const BlockCode& code, std::size_t n_elems, std::uint32_t seed, std::size_t history = 0) {
    qeltest::Rng rng(seed);
    BitWriter w;
    Block b{{}, 0, {}};
    Bytes out;
    std::vector<unsigned> lits;
    for (unsigned s = 0; s < 256 && s < code.lit.size(); ++s)
        if (code.lit[s]) lits.push_back(s);
    const bool any_dist = std::any_of(code.dist.begin(), code.dist.end(), [](auto l) { return l != 0; });
    for (std::size_t i = 0; i < n_elems; ++i) {
        const std::size_t have = out.size() + history;
        // Without history the first element cannot be a match, as nothing lies behind it. After
        // that about two in three tries are matches.
        if (any_dist && have > 0 && rng.below(3) != 0) {
            // One length in four is drawn from the full 3 to 258, the others from 3 to 22.
            // Distances are mixed the same way, mostly 40 or less, so that copies often overlap
            // their own output.
            unsigned len = rng.below(4) == 0 ? 3 + rng.below(256) : 3 + rng.below(20);
            unsigned d = rng.below(4) == 0 ? 1 + rng.below(static_cast<std::uint32_t>(std::min<std::size_t>(have, 32768)))
                                           : 1 + rng.below(static_cast<std::uint32_t>(std::min<std::size_t>(have, 40)));
            // A length or distance that the code cannot express falls through to a literal.
            if (code.has_len(len) && code.has_dist(d)) {
                code.match(w, len, d);
                // Copied byte by byte, since a match longer than its distance reads bytes it has
                // just written.
                for (unsigned k = 0; k < len; ++k) out.push_back(out.size() >= d ? out[out.size() - d] : 0);
                continue;
            }
        }
        // A code without literals skips this turn, so the block may hold fewer than n_elems
        // elements.
        if (lits.empty()) continue;
        const unsigned lit = lits[rng.below(static_cast<std::uint32_t>(lits.size()))];
        code.literal(w, lit);
        out.push_back(static_cast<std::uint8_t>(lit));
    }
    code.end(w);
    // These bytes follow the end code directly, at whatever bit it stopped. A decoder may load
    // some of them, but they must not change the output.
    for (int i = 0; i < 4; ++i) w.put(0xA5, 8);  // bytes after the block
    b.stream = w.finish();
    b.expect = out;
    return b;
}

struct Result {
    QelStatus status;
    Bytes out;
    std::size_t src_used;  // bytes consumed minus whole bytes still in the bit buffer
    // Index 0 holds the mode and 1 to 4 hold saved[0] to saved[3].
    std::vector<std::array<std::uint32_t, 5>> stops;  // mode and saved element at each stop
};

// Decodes a block into one output buffer, source and destination handed
// over in pieces from the two generators, resuming with the returned mode.
template <class SrcFn, class DstFn>
Result decode(const Block& b, QelInflateTable& tbl, SrcFn src_piece, DstFn dst_piece) {
    // With 64 spare bytes the room does not end together with the expected output, and a decoder
    // that writes too much returns a longer result that fails the comparison.
    Result r{qelStatusOk, Bytes(b.expect.size() + 64, 0xCC), 0, {}};
    // The limits mark the end of the piece now on offer. Positions move up to them, and a new
    // piece is drawn only when the old one is used up.
    std::size_t src_pos = 0, dst_pos = 0, src_lim = 0, dst_lim = 0;
    // The bit buffer and the mode carry over from call to call; resetting them between pieces
    // would lose bits already taken from the source.
    std::uint32_t code = 0, bits = 0;
    std::int32_t mode = 0;
    // Pieces may be empty and calls may make no progress, so the number of rounds is limited.
    for (int guard = 0; guard < 10000000; ++guard) {
        if (src_pos == src_lim) src_lim = std::min(b.stream.size(), src_pos + src_piece());
        if (dst_pos == dst_lim) dst_lim = std::min(r.out.size(), dst_pos + dst_piece());
        const std::uint8_t* src = b.stream.data() + src_pos;
        std::int32_t src_len = static_cast<std::int32_t>(src_lim - src_pos);
        std::uint8_t* dst = r.out.data() + dst_pos;
        std::int32_t dst_len = static_cast<std::int32_t>(dst_lim - dst_pos);
        const std::int32_t mode_in = mode;
        // The output position is passed as the destination index, so a match can reach back into
        // earlier pieces although the call sees only the current one.
        const QelStatus st =
            qelsInflate_8u(&src, &src_len, &code, &bits, 0, &dst, &dst_len, static_cast<std::uint32_t>(dst_pos), &mode, &tbl);
        EXPECT_LE(bits, 32u);
        src_pos = static_cast<std::size_t>(src - b.stream.data());
        dst_pos = static_cast<std::size_t>(dst - r.out.data());
        // The remaining lengths must have shrunk by exactly as much as the pointers moved.
        EXPECT_EQ(src_len, static_cast<std::int32_t>(src_lim - src_pos));
        EXPECT_EQ(dst_len, static_cast<std::int32_t>(dst_lim - dst_pos));
        if (st != qelStatusOk) {
            // A failing call leaves the mode as it was passed in.
            EXPECT_EQ(mode, mode_in);
            r.status = st;
            break;
        }
        if (mode == 2) r.stops.push_back({2u, tbl.saved[0], tbl.saved[1], tbl.saved[2], tbl.saved[3]});
        // Mode 0 on return means that the end code was read.
        if (mode == 0) break;
        // Mode 1 asks for more source, so none of the piece may be left over.
        if (mode == 1) {
            EXPECT_EQ(src_len, 0);
        }
        // Mode 2 leaves an element in tbl.saved, which is right only when source or room has run
        // out.
        if (mode == 2) {
            EXPECT_TRUE(src_len == 0 || dst_len == 0);
        }
        // No source is left, and the decoder either wants more or still has room, so another call
        // could not get further. With mode 2 and no room, the loop goes on and offers new room.
        if (src_pos == b.stream.size() && (mode == 1 || dst_len != 0)) {
            r.status = qelStatusSrcSizeShort;  // the test's own marker: source ran out
            break;
        }
    }
    r.out.resize(dst_pos);
    // Whole bytes still in the bit buffer are not counted as used: at position 40 with 19 bits
    // held, 2 bytes go back and the result is 38. That makes the count independent of how far
    // ahead a loop loads.
    r.src_used = src_pos - bits / 8;
    return r;
}

// Kind 0 stands for the built-in fixed code and needs no table contents. Otherwise the builder
// fills the table and picks the kind. The zeroed start leaves no window.
QelInflateTable table_for(const BlockCode& c, bool fixed_kind0) {
    QelInflateTable t;
    std::memset(&t, 0, sizeof t);
    if (fixed_kind0) {
        t.kind = 0;
    } else {
        const auto all = c.all();
        EXPECT_EQ(qelsInflateBuildHuffTable(all.data(), static_cast<std::uint32_t>(c.lit.size()),
                                            static_cast<std::uint32_t>(c.dist.size()), &t),
                  qelStatusOk);
    }
    return t;
}

std::size_t one(void) { return 1; }
// Larger than any block here; decode cuts it down to what is left.
std::size_t all(void) { return std::size_t{1} << 30; }

struct CodeCase {
    const char* name;
    BlockCode code;
    // Take the built-in code instead of calling the builder.
    bool kind0;
    std::uint32_t expect_kind;
};

// Covers the three kinds. Literal/length codes up to 11 bits with distance codes up to 10 are
// expected as kind 2; longer ones in either set give kind 1, as the last case shows with its
// distances alone.
std::vector<CodeCase> code_cases() {
    std::vector<CodeCase> v;
    v.push_back({"fixed kind 0", fixed_code(), true, 0});
    BlockCode fixed_built = fixed_code();
    // Two codes of 4 bits beside 28 of 5 fill the space: 2/16 + 28/32 = 1.
    fixed_built.dist[0] = fixed_built.dist[1] = 4;  // 30 codes of 5 bits alone are incomplete
    // Built anew because the distance codes still belong to the old lengths.
    fixed_built = BlockCode(fixed_built.lit, fixed_built.dist);
    v.push_back({"fixed literal/length lengths built", fixed_built, false, 2});
    v.push_back({"long codes", BlockCode(inflatetest::complete_lengths(286, 15, 1), inflatetest::complete_lengths(30, 13, 2)), false, 1});
    v.push_back({"short codes", BlockCode(inflatetest::complete_lengths(286, 11, 3), inflatetest::complete_lengths(30, 10, 4)), false, 2});
    v.push_back({"long distance codes", BlockCode(inflatetest::complete_lengths(286, 11, 5), inflatetest::complete_lengths(30, 15, 6)), false, 1});
    return v;
}

TEST(InflateLoop, EverySplitMatchesOneCall) {
    for (const CodeCase& cc : code_cases()) {
        QelInflateTable t = table_for(cc.code, cc.kind0);
        ASSERT_EQ(t.kind, cc.expect_kind) << cc.name;
        // small block: every byte boundary of source and destination
        const Block small = make_block(cc.code, 60, 7);
        const Result whole = decode(small, t, all, all);
        ASSERT_EQ(whole.status, qelStatusOk) << cc.name;
        ASSERT_TRUE(whole.out == small.expect) << cc.name;
        const Result bytewise = decode(small, t, one, one);
        ASSERT_EQ(bytewise.status, qelStatusOk) << cc.name;
        ASSERT_TRUE(bytewise.out == small.expect) << cc.name;
        EXPECT_EQ(bytewise.src_used, whole.src_used) << cc.name;
        // Only the first piece is cut; the second call gets all the rest. The ends of the range
        // matter too: cut 0 starts with an empty source, and the full size leaves nothing for a
        // second piece.
        for (std::size_t cut = 0; cut <= small.stream.size(); ++cut) {
            int n = 0;
            const Result r = decode(small, t, [&] { return n++ ? all() : cut; }, all);
            ASSERT_TRUE(r.out == small.expect) << cc.name << " source cut " << cut;
            EXPECT_EQ(r.src_used, whole.src_used);
        }
        // Many of these cuts fall inside a match, which then has to be saved and carried on in the
        // next call.
        for (std::size_t cut = 0; cut <= small.expect.size(); ++cut) {
            int n = 0;
            const Result r = decode(small, t, all, [&] { return n++ ? all() : cut; });
            ASSERT_TRUE(r.out == small.expect) << cc.name << " destination cut " << cut;
        }
        // large block: pseudo-random pieces, through the fast loop's margins
        const Block big = make_block(cc.code, 40000, 8);
        const Result big_whole = decode(big, t, all, all);
        ASSERT_TRUE(big_whole.out == big.expect) << cc.name;
        qeltest::Rng rng(9);
        auto piece = [&] {
            const std::uint32_t k = rng.below(6);
            // One piece in six is 0 to 2 bytes, two in six are 1 to 40 and half are 1 to 5000, so
            // calls keep crossing between short and long sizes.
            return std::size_t{k == 0 ? rng.below(3) : k < 3 ? 1 + rng.below(40) : 1 + rng.below(5000)};
        };
        const Result big_split = decode(big, t, piece, piece);
        ASSERT_TRUE(big_split.out == big.expect) << cc.name;
        EXPECT_EQ(big_split.src_used, big_whole.src_used) << cc.name;
    }
}

// The portable and the BMI2 builds of the loop stop at the same points with
// the same state, piece by piece.
TEST(InflateLoop, PortableAndBmi2BuildsAgree) {
    using qel::deflate::inflate::InflateIo;
    if (!qel::core::get_feature(qel::core::kFeatureBmi2 | qel::core::kFeatureAvx2)) GTEST_SKIP() << "no BMI2";
    for (const CodeCase& cc : code_cases()) {
        const Block b = make_block(cc.code, 20000, 21);
        // Each build needs its own table, since the element saved at a stop is kept inside it.
        QelInflateTable t1 = table_for(cc.code, cc.kind0), t2 = t1;
        Bytes o1(b.expect.size() + 64), o2(o1.size());
        // Both sides read the same source and differ only in the destination, so source pointers
        // can be compared directly and destinations by offset.
        InflateIo a{b.stream.data(), 0, 0, 0, 0, o1.data(), 0, 0, 0}, c = a;
        c.dst = o2.data();
        qeltest::Rng rng(77);
        for (int calls = 0; calls < 100000; ++calls) {
            // Three draws in four are below 50 bytes and the rest below 9000, limited to what is
            // left. Source that a call did not take is offered again with the next draw.
            const std::int32_t sn = static_cast<std::int32_t>(std::min<std::size_t>(
                b.stream.data() + b.stream.size() - a.src, rng.below(4) ? rng.below(50) : rng.below(9000)));
            const std::int32_t dn = static_cast<std::int32_t>(std::min<std::size_t>(
                o1.data() + o1.size() - a.dst, rng.below(4) ? rng.below(50) : rng.below(20000)));
            a.src_len = c.src_len = sn;
            a.dst_len = c.dst_len = dn;
            // Tells the loop how much output lies before dst, which is how far a match may reach
            // without a window.
            a.dst_idx = c.dst_idx = static_cast<std::uint32_t>(a.dst - o1.data());
            const QelStatus s1 = qel::deflate::inflate::inflate_block_portable(a, t1);
            const QelStatus s2 = qel::deflate::inflate::inflate_block_bmi2(c, t2);
            ASSERT_EQ(s1, qelStatusOk) << cc.name;
            ASSERT_EQ(s2, qelStatusOk) << cc.name;
            ASSERT_EQ(a.src - b.stream.data(), c.src - b.stream.data());
            ASSERT_EQ(a.code, c.code);
            ASSERT_EQ(a.bits, c.bits);
            ASSERT_EQ(a.dst - o1.data(), c.dst - o2.data());
            ASSERT_EQ(a.mode, c.mode);
            // The saved element has a meaning only when a call stops with mode 2.
            if (a.mode == 2) {
                ASSERT_EQ(std::memcmp(t1.saved, t2.saved, sizeof t1.saved), 0);
            }
            if (a.mode == 0) break;
        }
        // Shows that the loop ended at the end code and not because its calls ran out.
        ASSERT_EQ(a.mode, 0) << cc.name;
        ASSERT_TRUE(Bytes(o1.begin(), o1.begin() + (a.dst - o1.data())) == b.expect) << cc.name;
        ASSERT_TRUE(Bytes(o2.begin(), o2.begin() + (c.dst - o2.data())) == b.expect) << cc.name;
    }
}

// Long calls decode from a packed copy of the tables made on the stack. Fed
// the same pieces (sizes around the copy's threshold and the fast loop's
// margins), both ways stop at the same points with the same state and the
// same bytes in the whole destination, also on tables the builder cannot
// make (random contents reach every kind of entry, invalid ones included).
TEST(InflateLoop, PackedTablesAgreeWithCallerTables) {
    using qel::deflate::inflate::FastTables;
    using qel::deflate::inflate::InflateIo;
    using Entry = QelStatus (*)(InflateIo&, QelInflateTable&, FastTables) noexcept;
    std::vector<std::pair<const char*, Entry>> entries{{"portable", &qel::deflate::inflate::inflate_block_portable}};
    if (qel::core::get_feature(qel::core::kFeatureBmi2 | qel::core::kFeatureAvx2))
        entries.push_back({"bmi2", &qel::deflate::inflate::inflate_block_bmi2});

    // Random bytes, so that a copy from a wrong window position is likely to differ.
    Bytes window(32768);
    qeltest::Rng wr(5);
    for (auto& x : window) x = static_cast<std::uint8_t>(wr.next());

    // Returns the number of calls that ended in an error (to see that the
    // random tables reach them).
    auto agree = [&](const char* what, Entry entry, const Bytes& stream, const QelInflateTable& t0, std::size_t room,
                     std::uint32_t seed) {
        // The saved element lives in the table, so the two ways need separate copies of it.
        QelInflateTable t1 = t0, t2 = t0;
        // Both buffers start with the same fill, which lets the final comparison cover bytes that
        // were never written.
        Bytes o1(room, 0x5A), o2 = o1;
        // With a window the start index comes from the seed; without one it is 0.
        InflateIo a{stream.data(), 0, 0, 0, t0.window ? seed % 32768 : 0, o1.data(), 0, 0, 0}, c = a;
        c.dst = o2.data();
        qeltest::Rng rng(seed);
        // Draws a size from four ranges: 0 to 39, threshold - 24 to threshold + 23 (1000 to 1047
        // for 1024), 300 to 339, or anything below 20000. The result never exceeds what is left.
        auto size = [&](std::size_t left, std::uint32_t threshold) {
            const std::uint32_t k = rng.below(4);
            const std::size_t n = k == 0   ? rng.below(40)
                                  : k == 1 ? threshold - 24 + rng.below(48)
                                  : k == 2 ? 300 + rng.below(40)
                                           : rng.below(20000);
            return static_cast<std::int32_t>(std::min(left, n));
        };
        for (int calls = 0; calls < 100000; ++calls) {
            a.src_len = c.src_len = size(static_cast<std::size_t>(stream.data() + stream.size() - a.src), 1024);
            a.dst_len = c.dst_len = size(static_cast<std::size_t>(o1.data() + o1.size() - a.dst), 4096);
            // The same call twice: kAuto may decode from the packed copy, while kCallerOnly stays
            // with the caller's tables.
            const QelStatus s1 = entry(a, t1, FastTables::kAuto);
            const QelStatus s2 = entry(c, t2, FastTables::kCallerOnly);
            SCOPED_TRACE(what);
            // Only agreement is asked for, as random tables may well end in an error. The state
            // must then match too.
            ASSERT_EQ(s1, s2);
            ASSERT_EQ(a.src, c.src);
            ASSERT_EQ(a.src_len, c.src_len);
            ASSERT_EQ(a.code, c.code);
            ASSERT_EQ(a.bits, c.bits);
            ASSERT_EQ(a.dst - o1.data(), c.dst - o2.data());
            ASSERT_EQ(a.dst_len, c.dst_len);
            ASSERT_EQ(a.mode, c.mode);
            ASSERT_EQ(std::memcmp(t1.saved, t2.saved, sizeof t1.saved), 0);
            if (s1 != qelStatusOk || a.mode == 0) break;
            // With the source used up, more calls help only while a saved element waits for room.
            if (a.src == stream.data() + stream.size() && (a.mode == 1 || a.dst_len != 0)) break;
            if (a.dst == o1.data() + o1.size()) break;
            a.dst_idx = c.dst_idx = static_cast<std::uint32_t>(a.dst - o1.data());
        }
        // Compares the full buffers and not just the decoded part, so bytes written beyond the
        // final position must agree as well.
        ASSERT_TRUE(o1 == o2) << what;
    };

    for (const auto& [name, entry] : entries) {
        for (const CodeCase& cc : code_cases()) {
            const Block b = make_block(cc.code, 30000, 31);
            const QelInflateTable t = table_for(cc.code, cc.kind0);
            agree(cc.name, entry, b.stream, t, b.expect.size() + 64, 41);
        }
        qeltest::Rng rng(51);
        for (int round = 0; round < 60; ++round) {
            QelInflateTable t;
            std::memset(&t, 0, sizeof t);
            for (auto& x : t.codeTable) x = static_cast<std::uint8_t>(rng.next());
            // Kinds 1 and 2 take turns.
            t.kind = 1 + round % 2;
            // Stays within 0 to 11, and the distance below within 0 to 10. A longer length would
            // be refused at the start of the call and the entries would never be read.
            t.maxLitLen = rng.below(12);
            t.maxDistLen = rng.below(11);
            // Every third round goes without a window, so there a distance reaching before the
            // output has nothing to read from.
            if (round % 3 != 0) {
                t.window = window.data();
                t.windowSize = 32768;
            }
            Bytes stream(20000);
            for (auto& x : stream) x = static_cast<std::uint8_t>(rng.next());
            agree(t.kind == 1 ? "random two-level tables" : "random single-level tables", entry, stream, t, 60000,
                  100 + round);
        }
        (void)name;
    }
}

// With no distance codes the builder accepts the fixed literal/length
// lengths, and a block of literals decodes as with the built-in table.
TEST(InflateLoop, FixedLiteralsBuiltAndBuiltIn) {
    // With an empty distance set make_block writes literals only, so the missing distance code is
    // never needed.
    const BlockCode lits(fixed_code().lit, {});
    const Block b = make_block(lits, 3000, 4);
    QelInflateTable built = table_for(lits, false), fixed = table_for(lits, true);
    // The longest fixed literal/length code has 9 bits, which fits the single-level kind.
    EXPECT_EQ(built.kind, 2u);
    const Result r1 = decode(b, built, all, all), r0 = decode(b, fixed, all, all);
    ASSERT_TRUE(r1.out == b.expect);
    ASSERT_TRUE(r0.out == b.expect);
    EXPECT_EQ(r1.src_used, r0.src_used);
}

// The same element stops at the same point with the same saved element
// whichever loop decoded up to it: room ends inside a match.
TEST(InflateLoop, StopInsideAMatchSavesTheRemainder) {
    const BlockCode c = fixed_code();
    BitWriter w;
    for (int i = 0; i < 300; ++i) c.literal(w, 'a' + i % 7);
    c.match(w, 200, 7);
    c.end(w);
    Block b{w.finish(), 0, {}};
    for (int i = 0; i < 300; ++i) b.expect.push_back(static_cast<std::uint8_t>('a' + i % 7));
    // The distance of 7 equals the period of the literals, so the match carries the same pattern
    // on.
    for (int i = 0; i < 200; ++i) b.expect.push_back(b.expect[b.expect.size() - 7]);
    QelInflateTable t = table_for(c, true);
    int n = 0;
    // The first room of 350 takes the 300 literals and 50 bytes of the match, which leaves 150 of
    // its 200 bytes for the second call.
    const Result r = decode(b, t, all, [&] { return n++ ? all() : std::size_t{350}; });
    ASSERT_TRUE(r.out == b.expect);
    // The source is there in full from the start, so the lack of room is the only reason to stop.
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0][1], 5u);    // state: copy
    EXPECT_EQ(r.stops[0][2], 150u);  // bytes still to copy
    EXPECT_EQ(r.stops[0][4], 7u);    // distance (kind 0: fourth value)
}

// The arguments of one qelsInflate_8u call, kept between runs. A second run goes on where the
// first stopped, but win_idx and dst_idx are passed by value and stay as they were set.
struct Call {
    const std::uint8_t* src;
    std::int32_t src_len;
    std::uint32_t code, bits, win_idx;
    std::uint8_t* dst;
    std::int32_t dst_len;
    std::uint32_t dst_idx;
    std::int32_t mode;
    QelStatus run(QelInflateTable& t) {
        return qelsInflate_8u(&src, &src_len, &code, &bits, win_idx, &dst, &dst_len, dst_idx, &mode, &t);
    }
};

TEST(InflateLoop, RoomZeroWithALiteralNext) {
    const BlockCode c = fixed_code();
    BitWriter w;
    c.literal(w, 'Q');
    c.end(w);
    const Bytes s = w.finish();
    QelInflateTable t = table_for(c, true);
    std::uint8_t out[4] = {9, 9, 9, 9};
    // No room at all: the literal is decoded and has to wait in the table as state 6 with its
    // value, leaving out untouched.
    Call k{s.data(), static_cast<std::int32_t>(s.size()), 0, 0, 0, out, 0, 0, 0};
    ASSERT_EQ(k.run(t), qelStatusOk);
    EXPECT_EQ(k.mode, 2);
    EXPECT_EQ(t.saved[0], 6u);
    EXPECT_EQ(t.saved[1], static_cast<std::uint32_t>('Q'));
    EXPECT_EQ(out[0], 9);
    // Given room, the next run first writes the saved literal and then reads the end code, so 3 of
    // the 4 bytes stay free.
    k.dst_len = 4;
    ASSERT_EQ(k.run(t), qelStatusOk);
    EXPECT_EQ(k.mode, 0);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_EQ(k.dst_len, 3);
}

TEST(InflateLoop, LongMatchAtDistanceOneAndEndAsLastBits) {
    const BlockCode c = fixed_code();
    BitWriter w;
    c.literal(w, 'z');
    c.match(w, 258, 1);
    c.end(w);
    // Nothing is added after the end code: 8 + 8 + 5 + 7 = 28 bits make four bytes with four bits
    // of padding. A loop that insists on more source before decoding would not finish here.
    const Bytes s = w.finish();
    QelInflateTable t = table_for(c, true);
    Bytes out(259 + 400, 0);
    Call k{s.data(), static_cast<std::int32_t>(s.size()), 0, 0, 0, out.data(), static_cast<std::int32_t>(out.size()), 0, 0};
    ASSERT_EQ(k.run(t), qelStatusOk);
    EXPECT_EQ(k.mode, 0);  // the end code was the last bits of the source
    EXPECT_EQ(k.src_len, 0);
    // One literal and 258 copied bytes.
    EXPECT_EQ(out.size() - static_cast<std::size_t>(k.dst_len), 259u);
    for (int i = 0; i < 259; ++i) ASSERT_EQ(out[i], 'z') << i;
}

TEST(InflateLoop, MatchesReadingTheWindow) {
    const BlockCode c = fixed_code();
    std::uint8_t win[64];
    // Each value names its position, so a wrong result shows where it was read from.
    for (int i = 0; i < 64; ++i) win[i] = static_cast<std::uint8_t>(100 + i);
    struct W {
        const char* what;
        unsigned len, dist, win_idx, dst_idx;
        Bytes expect;
    };
    Bytes e1;  // window index 30: distance 10 starts at position 20, then repeats
    for (int i = 0; i < 20; ++i) e1.push_back(static_cast<std::uint8_t>(100 + 20 + i % 10));
    Bytes e2;  // window index 0, back 5: the last five positions, then wraps to the output
    for (int i = 0; i < 8; ++i) e2.push_back(static_cast<std::uint8_t>(100 + 59 + i % 5));
    Bytes e3;  // wraps around the window's end inside the copy
    for (int i = 0; i < 6; ++i) e3.push_back(static_cast<std::uint8_t>(100 + (62 + i) % 64));
    // In the last case distance 7 goes back over 4 bytes of output and 3 more into the window.
    // From index 1 that is position -2, which wraps to 62: the copy reads 62, 63 and 0, then 1, 2,
    // 3 from the output.
    const W cases[] = {{"index 0 output, len 20 dist 10", 20, 10, 30, 0, e1},
                       {"window index 0, back 5", 8, 5, 0, 0, e2},
                       {"window wrap", 6, 7, 1, 4, {162, 163, 100, 1, 2, 3}}};
    for (const W& c0 : cases)
      for (int pad : {0, 24}) {  // careful loop, fast loop
        BitWriter w;
        Bytes prefix;
        // Stands for output written by earlier calls, with the values 1, 2, 3 and so on.
        for (unsigned i = 0; i < c0.dst_idx; ++i) prefix.push_back(static_cast<std::uint8_t>(i + 1));
        c.match(w, c0.len, c0.dist);
        c.end(w);
        for (int i = 0; i < pad; ++i) w.put(0, 8);
        const Bytes s = w.finish();
        QelInflateTable t = table_for(c, true);
        t.window = win;
        t.windowSize = 64;
        Bytes out(prefix);
        // Room is plentiful in both runs, so only the source padding tells them apart.
        out.resize(prefix.size() + 400);
        Call k{s.data(), static_cast<std::int32_t>(s.size()), 0, 0, c0.win_idx, out.data() + c0.dst_idx,
               static_cast<std::int32_t>(out.size() - c0.dst_idx), c0.dst_idx, 0};
        ASSERT_EQ(k.run(t), qelStatusOk) << c0.what;
        Bytes got(out.begin() + c0.dst_idx, out.begin() + c0.dst_idx + c0.len);
        EXPECT_TRUE(got == c0.expect) << c0.what << " pad " << pad;
      }
}

TEST(InflateLoop, InvalidDistancesAndCodes) {
    const BlockCode fx = fixed_code();
    std::uint8_t win[16] = {};
    struct Bad {
        const char* what;
        Bytes stream;
        bool window;
        std::uint32_t dst_idx;
        std::uint32_t consumed;  // stream bits taken up to the failing element
    };
    std::vector<Bad> cases;
    // Puts the failing element at the very start of the stream, so the consumed bits can be
    // counted by hand.
    auto block = [&](auto write) {
        BitWriter w;
        write(w);
        for (int i = 0; i < 1100; ++i) w.put(0xFF, 8);  // long enough for every loop
        return w.finish();
    };
    // 7 bits for the length symbol, 5 for the distance code and 1 extra bit make 13. Only 4 bytes
    // of output exist, so distance 5 is one too far.
    cases.push_back({"distance beyond the output, no window", block([&](BitWriter& w) { fx.match(w, 3, 5); }), false, 4, 13});
    // 4 bytes of output and 16 of window allow distances up to 20. Code 8 has 3 extra bits, hence
    // 7 + 5 + 3 = 15.
    cases.push_back({"distance beyond output and window", block([&](BitWriter& w) { fx.match(w, 3, 21); }), true, 4, 15});
    // The bits are written by hand because match cannot produce this distance code. Only the 7
    // bits of the length symbol count as taken.
    cases.push_back({"fixed distance code 31", block([&](BitWriter& w) {
                         w.put_code(fx.lit_code[257], 7);
                         w.put_code(31, 5);
                     }),
                     true, 4, 7});
    // The 8-bit codes of symbols 280 to 287 start at 0xC0, so 0xC7 is symbol 287. It fails as the
    // first element, before any bits count as taken.
    cases.push_back({"fixed symbol 287", block([&](BitWriter& w) { w.put_code(0xC7, 8); }), true, 4, 0});
    for (const Bad& c : cases) {
        // careful loop, fast loop, fast loop on packed tables
        for (std::size_t room : {std::size_t{8}, std::size_t{4000}, std::size_t{5000}}) {
            QelInflateTable t = table_for(fx, true);
            t.window = c.window ? win : nullptr;
            t.windowSize = c.window ? 16 : 0;
            // The first 4 bytes act as earlier output, matching dst_idx. The fill value 7 shows
            // below whether the failing call wrote anything.
            Bytes out(4 + room, 7);
            Call k{c.stream.data(), static_cast<std::int32_t>(c.stream.size()), 0, 0, 0, out.data() + 4,
                   static_cast<std::int32_t>(room), c.dst_idx, 77};
            EXPECT_EQ(k.run(t), qelStatusDataError) << c.what << " room " << room;
            // The odd value 77 went in with the call, so finding it again shows that an error
            // leaves the mode alone.
            EXPECT_EQ(k.mode, 77) << c.what;
            EXPECT_EQ(out[4], 7) << c.what;
            // Bytes passed minus bits still held gives the bits taken, however much a loop has
            // loaded: 2 bytes with 3 bits held and 4 bytes with 19 held are both 13.
            EXPECT_EQ(8 * (k.src - c.stream.data()) - k.bits, c.consumed) << c.what << " room " << room;
        }
    }
}

// Entries no code reaches, and symbols 286 and 287 in a dynamic code.
TEST(InflateLoop, UnreachedEntriesAreInvalid) {
    struct U {
        const char* what;
        std::vector<std::uint16_t> lit, dist;
        std::uint32_t bits;  // stream bits, first bit lowest
        unsigned nbits;
        std::uint32_t kind;
    };
    // The end symbol alone has a code, the single bit 0. The bit 1 then leads to an entry that no
    // code fills.
    std::vector<std::uint16_t> only_end(257, 0);
    only_end[256] = 1;
    // A complete code over all 288 symbols gives 286 and 287 real codes, although Deflate has no
    // meaning for them. The builder has to accept the lengths and the decoder to refuse the
    // symbols.
    std::vector<std::uint16_t> lens288 = inflatetest::complete_lengths(288, 15, 11);
    std::vector<std::uint16_t> lens288_short = inflatetest::complete_lengths(288, 11, 12);
    const auto c_long = canonical(lens288), c_short = canonical(lens288_short);
    // Codes are sent from their highest bit, while the stream is read from the lowest. Code 110 of
    // 3 bits becomes 011 and can be stored as a plain number.
    auto rev = [](std::uint32_t code, unsigned len) {
        std::uint32_t r = 0;
        for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
        return r;
    };
    // a length symbol followed by a code: with no distance code at all
    std::vector<std::uint16_t> no_dist = inflatetest::complete_lengths(286, 15, 13);
    const auto c_nd = canonical(no_dist);
    // The distance lengths can decide the kind: for the same one-bit end code, no distance codes
    // give kind 2 and 12-bit ones give kind 1.
    std::vector<U> cases = {
        {"single end code, other bit (kind 2)", only_end, {}, 1, 1, 2},
        {"single end code, other bit (kind 1)", only_end, inflatetest::complete_lengths(30, 12, 3), 1, 1, 1},
        {"symbol 286 (kind 1)", lens288, inflatetest::complete_lengths(30, 10, 4), rev(c_long[286], lens288[286]), lens288[286], 1},
        {"symbol 287 (kind 2)", lens288_short, inflatetest::complete_lengths(30, 10, 4), rev(c_short[287], lens288_short[287]),
         lens288_short[287], 2},
        {"length without distance code (kind 1)", no_dist, {0, 0}, rev(c_nd[257], no_dist[257]), no_dist[257], 1},
    };
    for (const U& u : cases) {
        std::vector<std::uint16_t> all = u.lit;
        all.insert(all.end(), u.dist.begin(), u.dist.end());
        QelInflateTable t;
        std::memset(&t, 0x5A, sizeof t);  // stale bytes must not matter
        // The fill leaves a wild pointer here too, so the window is cleared by hand.
        t.window = nullptr;
        ASSERT_EQ(qelsInflateBuildHuffTable(all.data(), static_cast<std::uint32_t>(u.lit.size()),
                                            static_cast<std::uint32_t>(u.dist.size()), &t),
                  qelStatusOk)
            << u.what;
        EXPECT_EQ(t.kind, u.kind) << u.what;
        // Tight and ample room must give the same error.
        for (std::size_t room : {std::size_t{1}, std::size_t{4000}}) {
            Bytes src(40, 0);
            // Copies the number as it lies in memory, which puts its first stream bit lowest in
            // byte 0 on a little-endian machine. The bytes after it are zero.
            std::memcpy(src.data(), &u.bits, 4);
            Bytes out(room, 0);
            Call k{src.data(), static_cast<std::int32_t>(src.size()), 0, 0, 0, out.data(), static_cast<std::int32_t>(room), 0, 0};
            EXPECT_EQ(k.run(t), qelStatusDataError) << u.what << " room " << room;
            EXPECT_EQ(out[0], 0) << u.what;
        }
    }
}

TEST(InflateLoop, ChecksInOrder) {
    QelInflateTable t;
    std::memset(&t, 0, sizeof t);
    std::uint8_t src[4] = {}, dst[4] = {};
    const std::uint8_t* ps = src;
    std::uint8_t* pd = dst;
    std::int32_t sl = 4, dl = 4, mode = 0;
    std::uint32_t code = 0, bits = 0;
    EXPECT_EQ(qelsInflate_8u(nullptr, &sl, &code, &bits, 0, &pd, &dl, 0, &mode, &t), qelStatusNullPointer);
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, &bits, 0, &pd, &dl, 0, &mode, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, nullptr, 0, &pd, &dl, 0, &mode, &t), qelStatusNullPointer);
    const std::uint8_t* null_src = nullptr;
    bits = 33;  // a null source position wins over the size error
    EXPECT_EQ(qelsInflate_8u(&null_src, &sl, &code, &bits, 0, &pd, &dl, 0, &mode, &t), qelStatusNullPointer);
    // The same 33 bits with a valid source pointer: the bit buffer holds at most 32.
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, &bits, 0, &pd, &dl, 0, &mode, &t), qelStatusSizeError);
    bits = 0;
    t.windowSize = 16;
    // Index 17 lies outside a window of 16. The next call uses 16, equal to the size, which passes
    // this check and gets as far as the table kind.
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, &bits, 17, &pd, &dl, 0, &mode, &t), qelStatusSizeError);
    t.kind = 3;
    // Recognisable values for the whole state, so the comparisons below can tell that the refused
    // call changed none of it.
    code = 0x1234;
    bits = 13;
    mode = 5;
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, &bits, 16, &pd, &dl, 0, &mode, &t), qelStatusDataError);
    EXPECT_EQ(ps, src);
    EXPECT_EQ(sl, 4);
    EXPECT_EQ(code, 0x1234u);
    EXPECT_EQ(bits, 13u);
    EXPECT_EQ(pd, dst);
    EXPECT_EQ(dl, 4);
    EXPECT_EQ(mode, 5);
    // kind-2 longest lengths beyond the format are rejected
    t.kind = 2;
    // One more than the 11 bits that kind 2 allows for literal/length codes.
    t.maxLitLen = 12;
    EXPECT_EQ(qelsInflate_8u(&ps, &sl, &code, &bits, 16, &pd, &dl, 0, &mode, &t), qelStatusDataError);
}

TEST(InflateLoop, SavedElementOutsideTheStatesIsInvalid) {
    QelInflateTable t;
    std::memset(&t, 0, sizeof t);
    std::uint8_t src[32] = {}, dst[32] = {};
    // Codes below and above the states the decoder saves, such as 5 for a copy and 6 for a
    // literal.
    for (std::uint32_t bad : {0u, 7u, 0xFFFFFFFFu}) {
        for (std::uint32_t kind : {0u, 2u}) {
            t.kind = kind;
            // Within the limit for kind 2, so the error can only come from the saved state.
            t.maxLitLen = 8;
            t.saved[0] = bad;
            // Starting with mode 2 makes the call take up the saved element before it reads any
            // source.
            Call k{src, 32, 0, 0, 0, dst, 32, 0, 2};
            EXPECT_EQ(k.run(t), qelStatusDataError) << bad;
            EXPECT_EQ(k.mode, 2);
        }
    }
    // a saved match at distance 0 cannot come from a table
    t.kind = 0;
    // A copy with 4 bytes to go; for kind 0 the distance is the fourth value. With 8 bytes of
    // output in front, distance 0 is not too far back, so it must be refused for being zero.
    t.saved[0] = 5;
    t.saved[1] = 4;
    t.saved[2] = 0;
    t.saved[3] = 0;
    Call k{src, 32, 0, 0, 0, dst + 8, 24, 8, 2};
    EXPECT_EQ(k.run(t), qelStatusDataError);
}

}  // namespace
