// Move-to-front and zero-run coding: worked examples, state forms, split
// calls, and the zero-run coders' behaviour at the end of the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using Symbols = std::vector<std::uint16_t>;

// The state is filled with 0x33 before the init call, so a table entry that the init leaves unset
// shows up as a wrong rank instead of passing by chance.
QelMtfState identity() {
    QelMtfState st;
    std::memset(&st, 0x33, sizeof st);
    EXPECT_EQ(qelsMTFInit_8u(&st), qelStatusOk);
    return st;
}

// The forward coder exactly as defined on the rank table.
Bytes reference_mtf(const Bytes& s, std::uint8_t* rank) {
    // The caller's table is updated in place, so after the call it holds the state the coder under
    // test must end in. The tests compare against it as well as against the returned ranks.
    Bytes out;
    for (std::uint8_t v : s) {
        // The rank is copied before the loop changes the table, because the loop compares against
        // the old value.
        const std::uint8_t r = rank[v];
        out.push_back(r);
        // Values ranked in front of v move back by one and the rest stay. Coding 2 on the identity
        // table gives r = 2, turns ranks 0 and 1 into 1 and 2, and then sets rank[2] to 0, so the
        // table starts 1, 2, 0, 3. With r = 0 nothing moves.
        for (int u = 0; u < 256; ++u)
            if (rank[u] < r) ++rank[u];
        rank[v] = 0;
    }
    return out;
}

Bytes mtf_data(std::size_t n, std::uint32_t seed) {
    // BWT-like output: long runs over a skewed alphabet, plus some noise.
    qeltest::Rng rng(seed);
    Bytes s;
    while (s.size() < n) s.insert(s.end(), 1 + rng.below(9), static_cast<std::uint8_t>(rng.below(rng.below(4) ? 8 : 256)));
    // The last run can go past n, so the surplus is cut off.
    s.resize(n);
    return s;
}

TEST(Mtf, WorkedExamplesAndStateForms) {
    // Each direction needs its own state: the two tables describe the same order in opposite forms
    // and cannot be swapped.
    QelMtfState f = identity(), inv = identity();
    const Bytes s = {1, 1, 1, 0, 0};
    Bytes out(5), back(5);
    ASSERT_EQ(qelsMTFFwd_8u(s.data(), out.data(), 5, &f), qelStatusOk);
    // The first 1 has rank 1 and moves to the front, so the next two code as 0. That pushed 0 back
    // to rank 1, which is what the first 0 codes as; the second one is then in front.
    EXPECT_EQ(out, (Bytes{1, 0, 0, 1, 0}));
    ASSERT_EQ(qelsMTFInv_8u(out.data(), back.data(), 5, &inv), qelStatusOk);
    EXPECT_EQ(back, s);

    // The first example has moved both tables, so the second one starts again from fresh states.
    f = identity();
    inv = identity();
    const std::uint8_t two = 2;
    std::uint8_t o = 0;
    ASSERT_EQ(qelsMTFFwd_8u(&two, &o, 1, &f), qelStatusOk);
    EXPECT_EQ(o, 2);
    // The forward table is indexed by byte value and holds ranks: 0 and 1 have moved back to ranks
    // 1 and 2, and 2 is at rank 0.
    EXPECT_EQ((Bytes{f.table, f.table + 6}), (Bytes{1, 2, 0, 3, 4, 5}));
    ASSERT_EQ(qelsMTFInv_8u(&two, &o, 1, &inv), qelStatusOk);
    EXPECT_EQ(o, 2);
    // The inverse table is indexed by rank and holds byte values, so the same order reads 2, 0, 1
    // here.
    EXPECT_EQ((Bytes{inv.table, inv.table + 6}), (Bytes{2, 0, 1, 3, 4, 5}));
    // Values ranked behind the coded one keep their rank.
    for (int i = 6; i < 256; ++i) EXPECT_EQ(f.table[i], i);

    std::int32_t size = 0;
    EXPECT_EQ(qelsMTFGetSize_8u(&size), qelStatusOk);
    EXPECT_EQ(size, 256);
}

// Pieces around 16 and 64 bytes end the change scan in each of its loops.
TEST(Mtf, MatchesDefinitionAndSplitsLikeOneCall) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const Bytes s = mtf_data(20000, seed);
        // reference_mtf advances ref.table to the final state, which is compared with the forward
        // table after the last piece.
        QelMtfState ref = identity();
        const Bytes expect = reference_mtf(s, ref.table);
        for (std::size_t piece : {1u, 2u, 3u, 17u, 64u, 65u, 81u, 129u, 4096u, 20000u}) {
            QelMtfState f = identity(), inv = identity();
            Bytes out(s.size()), back(s.size());
            for (std::size_t pos = 0; pos < s.size(); pos += piece) {
                // The last piece is usually shorter: with 17-byte pieces, 20000 bytes leave 8 for
                // the final call.
                const auto len = static_cast<std::int32_t>(std::min(piece, s.size() - pos));
                ASSERT_EQ(qelsMTFFwd_8u(s.data() + pos, out.data() + pos, len, &f), qelStatusOk);
                // The inverse takes the ranks just written, in the same pieces, so both states
                // advance together and a state that is not carried over between calls breaks the
                // round trip.
                ASSERT_EQ(qelsMTFInv_8u(out.data() + pos, back.data() + pos, len, &inv), qelStatusOk);
            }
            ASSERT_EQ(out, expect) << piece;
            ASSERT_EQ(back, s) << piece;
            // Only the forward table can be compared, since the inverse one holds values by rank.
            EXPECT_EQ(std::memcmp(f.table, ref.table, 256), 0);
        }
    }
}

TEST(Mtf, StateThatIsNoPermutationFollowsTheDefinition) {
    QelMtfState f;
    // Groups of three values share a rank, such as 0, 1 and 2 at rank 0, and the highest rank is
    // 85. Two values can then code to the same rank, so there is no inverse to test, but the
    // forward coder must still treat ties as the definition does.
    for (int i = 0; i < 256; ++i) f.table[i] = static_cast<std::uint8_t>(i / 3);
    // The copy has to be taken before coding, because the call below changes f.
    QelMtfState ref = f;
    const Bytes s = mtf_data(3000, 5);
    Bytes out(s.size());
    ASSERT_EQ(qelsMTFFwd_8u(s.data(), out.data(), static_cast<std::int32_t>(s.size()), &f), qelStatusOk);
    EXPECT_EQ(out, reference_mtf(s, ref.table));
    EXPECT_EQ(std::memcmp(f.table, ref.table, 256), 0);
}

TEST(Mtf, ArgumentChecks) {
    QelMtfState st = identity();
    std::uint8_t b = 1, o = 9;
    EXPECT_EQ(qelsMTFFwd_8u(nullptr, &o, 1, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsMTFFwd_8u(&b, nullptr, 1, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsMTFInv_8u(&b, &o, 1, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsMTFFwd_8u(&b, &o, 0, &st), qelStatusSizeError);
    EXPECT_EQ(qelsMTFInv_8u(&b, &o, -1, &st), qelStatusSizeError);
    EXPECT_EQ(qelsMTFInit_8u(nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsMTFGetSize_8u(nullptr), qelStatusNullPointer);
    // The refused calls have left the destination and the state alone. Had the byte 1 been coded,
    // table[1] would now be 0.
    EXPECT_EQ(o, 9);
    EXPECT_EQ(st.table[1], 1);
}

struct EncodeOut {
    QelStatus st;
    // Source bytes covered by the symbols in sym. A short destination makes this less than the
    // source size.
    std::int32_t consumed;
    Symbols sym;
    std::vector<std::uint32_t> freq;
};

// Encodes into an exactly sized heap destination.
EncodeOut encode(const Bytes& s, std::int32_t cap) {
    EncodeOut r;
    // A bzip2 block uses at most 258 symbols: two run digits, the 255 nonzero bytes shifted up by
    // one, and the end-of-block symbol.
    r.freq.assign(258, 0);
    // The vector has exactly cap elements, so a write past the capacity also leaves the
    // allocation. The fill value 0xFFFF is not a symbol the encoder can produce.
    r.sym.assign(static_cast<std::size_t>(cap), 0xFFFF);
    const std::uint8_t* p = s.data();
    // Both counts go in and out: left becomes the unread source bytes, and n changes from the
    // capacity to the number of symbols written.
    std::int32_t left = static_cast<std::int32_t>(s.size()), n = cap;
    r.st = qelsEncodeZ1Z2_BZ2_8u16u(&p, &left, r.sym.data(), &n, r.freq.data());
    r.consumed = static_cast<std::int32_t>(p - s.data());
    EXPECT_EQ(r.consumed + left, static_cast<std::int32_t>(s.size()));
    // This is checked before the resize, which would otherwise hide a count above the capacity by
    // growing the vector.
    EXPECT_LE(n, cap);
    r.sym.resize(static_cast<std::size_t>(n));
    return r;
}

// Decodes sym through repeated calls with the same capacity. The capacity must hold the longest
// zero run, because the decoder does not split a run: with less room a call takes nothing, and the
// loop ends only through its guard.
Bytes decode_all(const Symbols& sym, std::int32_t cap_per_call, std::size_t expect) {
    Bytes out;
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(cap_per_call));
    const std::uint16_t* p = sym.data();
    std::int32_t left = static_cast<std::int32_t>(sym.size());
    int guard = 0;
    while (left > 0 && guard++ < 1000000) {
        std::int32_t n = cap_per_call;
        const QelStatus st = qelsDecodeZ1Z2_BZ2_16u8u(&p, &left, dst.data(), &n);
        // A call may report Ok only when the whole source has been taken.
        EXPECT_EQ(st, left > 0 ? qelStatusDstSizeShort : qelStatusOk);
        out.insert(out.end(), dst.begin(), dst.begin() + n);
        // More output than expected is already a failure, so decoding stops here and the caller's
        // comparison reports it.
        if (out.size() > expect) break;
    }
    return out;
}

TEST(ZeroRun, WorkedExample) {
    const EncodeOut r = encode({0, 0, 0, 5, 0}, 5);
    EXPECT_EQ(r.st, qelStatusOk);
    // Three zeros become the digits 0, 0 (1 + 2), the byte 5 becomes 6, and the last zero becomes
    // one digit 0. Digit 0 therefore counts three times.
    EXPECT_EQ(r.sym, (Symbols{0, 0, 6, 0}));
    EXPECT_EQ(r.freq[0], 3u);
    EXPECT_EQ(r.freq[6], 1u);
    EXPECT_EQ(r.freq[1], 0u);
    EXPECT_EQ(decode_all(r.sym, 100, 5), (Bytes{0, 0, 0, 5, 0}));
}

TEST(ZeroRun, RunDigits) {
    struct Case {
        std::size_t run;
        // Run lengths are written with the lowest digit first, where digit d at position i adds (d
        // + 1) << i. For example {0, 1} is 1 + 4 = 5 and {1, 0} is 2 + 2 = 4.
        Symbols digits;
    } cases[] = {{1, {0}}, {2, {1}}, {3, {0, 0}}, {4, {1, 0}}, {5, {0, 1}}, {6, {1, 1}}, {7, {0, 0, 0}}};
    for (const Case& c : cases) EXPECT_EQ(encode(Bytes(c.run, 0), 10).sym, c.digits) << c.run;
    struct Long {
        std::size_t run;
        // k digits cover the runs from 2^k - 1 to 2^(k+1) - 2, so 20 digits end at 2^21 - 2 and
        // one more zero needs 21. The cases sit on both sides of that step.
        std::size_t digits;
    } longs[] = {{(1u << 20) - 1, 20}, {(1u << 21) - 2, 20}, {(1u << 21) - 1, 21}, {(1u << 22) + 5, 22}};
    for (const Long& c : longs) {
        Bytes s(c.run, 0);
        s.push_back(3);
        // The capacity is an exact fit, the digits plus one symbol for the byte 3, and must still
        // give Ok.
        const EncodeOut r = encode(s, static_cast<std::int32_t>(c.digits + 1));
        EXPECT_EQ(r.st, qelStatusOk);
        EXPECT_EQ(r.sym.size(), c.digits + 1) << c.run;
        EXPECT_EQ(r.sym.back(), 4);
        EXPECT_EQ(decode_all(r.sym, 1 << 23, s.size()), s);
    }
}

// Long runs against a small destination: never beyond the capacity, and
// each call's output decodes to exactly what it consumed.
TEST(ZeroRun, EncoderNeverWritesBeyondTheCapacity) {
    for (std::size_t run : {(1u << 21) - 1, (1u << 21) + 77, (1u << 23) - 1}) {
        Bytes s(run, 0);
        s.push_back(9);
        // With the 9 and this second run behind it, the source needs more than 23 symbols at every
        // run length, so each capacity below is too small.
        s.insert(s.end(), run / 3, 0);
        for (std::int32_t cap : {1, 2, 19, 20, 21, 22, 23}) {
            const EncodeOut r = encode(s, cap);
            EXPECT_EQ(r.st, qelStatusDstSizeShort) << run << " " << cap;
            // The decoding capacity is larger than the whole source, so a shortfall here can only
            // come from the encoder's symbols or its consumed count.
            EXPECT_EQ(decode_all(r.sym, 1 << 24, static_cast<std::size_t>(r.consumed)),
                      Bytes(s.begin(), s.begin() + r.consumed))
                << run << " " << cap;
        }
    }
    // Two zeros are the single digit 1, which fills the only slot, and the 7 stays in the source.
    const EncodeOut r = encode({0, 0, 7}, 1);
    EXPECT_EQ(r.st, qelStatusDstSizeShort);
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(r.sym, Symbols{1});
}

TEST(ZeroRun, EveryCapacityResumesCorrectly) {
    const Bytes s = [] {
        Bytes b = mtf_data(500, 3);
        for (auto& v : b) v = v % 5 == 0 ? 0 : v;  // plenty of zero runs
        // The inserted zeros guarantee a run of at least 300, which takes eight digits or more and
        // so crosses many of the small capacities below.
        b.insert(b.begin() + 100, 300, 0);
        return b;
    }();
    // A capacity equal to the source size is enough, as a run of n zeros takes at most n digits
    // and other bytes take one symbol.
    const EncodeOut whole = encode(s, static_cast<std::int32_t>(s.size()));
    ASSERT_EQ(whole.st, qelStatusOk);
    ASSERT_EQ(decode_all(whole.sym, 1 << 12, s.size()), s);
    // The decoder resumes at every capacity that holds the longest run.
    std::int32_t longest = 0;
    // The longest run is the smallest capacity with which decode_all can make progress at every
    // point.
    for (std::size_t i = 0, run = 0; i < s.size(); ++i) {
        run = s[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, static_cast<std::int32_t>(run));
    }
    for (std::int32_t cap = longest; cap <= longest + 40; ++cap) ASSERT_EQ(decode_all(whole.sym, cap, s.size()), s) << cap;
    for (std::int32_t cap = 1; cap <= static_cast<std::int32_t>(whole.sym.size()) + 1; ++cap) {
        // Repeated calls with the rest of the source rebuild it piece by piece.
        Bytes rebuilt;
        std::size_t pos = 0;
        int calls = 0;
        while (pos < s.size() && calls++ < 100000) {
            const Bytes rest(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end());
            const EncodeOut r = encode(rest, cap);
            // Even a capacity of 1 must consume something, or the loop would repeat the same call
            // until its guard.
            ASSERT_GT(r.consumed, 0) << cap;
            EXPECT_EQ(r.st, r.consumed < static_cast<std::int32_t>(rest.size()) ? qelStatusDstSizeShort : qelStatusOk);
            // Each part is decoded separately, because joining the symbols could merge the digits
            // of two pieces: {1} and {1} are 2 zeros each, but {1, 1} is 6.
            const Bytes part = decode_all(r.sym, 1 << 12, static_cast<std::size_t>(r.consumed));
            ASSERT_EQ(part, Bytes(rest.begin(), rest.begin() + r.consumed)) << cap;
            rebuilt.insert(rebuilt.end(), part.begin(), part.end());
            pos += static_cast<std::size_t>(r.consumed);
        }
        ASSERT_EQ(rebuilt, s) << cap;
    }
}

TEST(ZeroRun, DecoderStopsAtWholeRunsAndSymbols) {
    const Symbols sym = {1, 1, 7, 0};  // 6 zeros, byte 6, 1 zero
    struct Case {
        std::int32_t cap;
        QelStatus st;
        std::int32_t consumed;
        // With room for 5 the run of 6 is refused whole and no digit is taken. With 6 both digits
        // go, with 7 the byte as well, and 8 holds everything.
        Bytes out;
    } cases[] = {{5, qelStatusDstSizeShort, 0, {}},
                 {6, qelStatusDstSizeShort, 2, Bytes(6, 0)},
                 {7, qelStatusDstSizeShort, 3, {0, 0, 0, 0, 0, 0, 6}},
                 {8, qelStatusOk, 4, {0, 0, 0, 0, 0, 0, 6, 0}}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.cap), 0xEE);
        const std::uint16_t* p = sym.data();
        std::int32_t left = 4, n = c.cap;
        EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&p, &left, dst.data(), &n), c.st) << c.cap;
        EXPECT_EQ(p - sym.data(), c.consumed) << c.cap;
        EXPECT_EQ(left, 4 - c.consumed);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.out) << c.cap;
    }
    // Only digits, and very long digit strings that cannot fit.
    EXPECT_EQ(decode_all({0, 1, 0}, 100, 13), Bytes(1 + 4 + 4, 0));
    // A hundred digits of 1 stand for 2^101 - 2 zeros, more than a 64-bit count can hold, so the
    // decoder has to refuse the run without its sum wrapping round to a length that fits.
    Symbols many(100, 1);
    std::vector<std::uint8_t> dst(16);
    const std::uint16_t* p = many.data();
    std::int32_t left = 100, n = 16;
    EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&p, &left, dst.data(), &n), qelStatusDstSizeShort);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(left, 100);
    // Symbols above 256 keep their low 8 bits after the minus one.
    EXPECT_EQ(decode_all({300, 2}, 10, 2), (Bytes{43, 1}));
}

TEST(ZeroRun, RealDataRoundTrip) {
    for (const auto& f : qeltest::real_files(1 << 19)) {
        // The coders refuse a length of zero, so empty files cannot go through them.
        if (f.data.empty()) continue;
        QelMtfState st = identity();
        Bytes m(f.data.size());
        ASSERT_EQ(qelsMTFFwd_8u(f.data.data(), m.data(), static_cast<std::int32_t>(m.size()), &st), qelStatusOk);
        const EncodeOut r = encode(m, static_cast<std::int32_t>(m.size()));
        ASSERT_EQ(r.st, qelStatusOk) << f.name;
        std::uint64_t total = 0;
        for (std::uint32_t c : r.freq) total += c;
        // Every symbol written is counted once, so the frequencies add up to the number of
        // symbols.
        EXPECT_EQ(total, r.sym.size());
        ASSERT_EQ(decode_all(r.sym, static_cast<std::int32_t>(m.size()), m.size()), m) << f.name;
    }
}

TEST(ZeroRun, ArgumentChecks) {
    const std::uint8_t src[2] = {0, 1};
    const std::uint8_t* p = src;
    const std::uint8_t* null_src = nullptr;
    std::uint16_t dst[2] = {7, 7};
    std::uint32_t freq[258] = {};
    std::int32_t left = 2, cap = 2, zero = 0;
    EXPECT_EQ(qelsEncodeZ1Z2_BZ2_8u16u(&null_src, &left, dst, &cap, freq), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZ1Z2_BZ2_8u16u(&p, &left, dst, &cap, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZ1Z2_BZ2_8u16u(&p, &zero, dst, &cap, freq), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeZ1Z2_BZ2_8u16u(&p, &left, dst, &zero, freq), qelStatusSizeError);
    // Refused calls must not advance the source pointer, write a symbol or, as the loop at the end
    // checks, touch the counters.
    EXPECT_EQ(p, src);
    EXPECT_EQ(dst[0], 7);
    const std::uint16_t sym[1] = {3};
    const std::uint16_t* q = sym;
    const std::uint16_t* null_sym = nullptr;
    std::uint8_t out[1] = {5};
    EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&null_sym, &left, out, &cap), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&q, &left, nullptr, &cap), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&q, &zero, out, &cap), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeZ1Z2_BZ2_16u8u(&q, &left, out, &zero), qelStatusSizeError);
    EXPECT_EQ(out[0], 5);
    for (std::uint32_t c : freq) EXPECT_EQ(c, 0u);
}

}  // namespace
