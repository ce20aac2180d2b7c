// Run-length stage: the coded form, runs across calls, resumption of the
// decoder, the in-use table and the dictionary mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// The coded form, written from its definition.
Bytes reference_rle(const Bytes& s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        while (j < s.size() && s[j] == s[i]) ++j;
        std::size_t run = j - i;
        while (run > 0) {
            // A group covers at most 259 bytes: four written out plus a count byte of up to 255.
            // Longer runs start a new group with the same byte, so 260 becomes a full group and
            // one single byte.
            const std::size_t m = run < 259 ? run : 259;
            out.insert(out.end(), m < 4 ? m : 4, s[i]);
            // A group of exactly four still gets its count byte, 0. The decoder expects a count
            // after four equal bytes and would otherwise take the next data byte for it.
            if (m >= 4) out.push_back(static_cast<std::uint8_t>(m - 4));
            run -= m;
        }
        i = j;
    }
    return out;
}

// The fill with 0xCC makes a field that the init does not set visible, above all in the in-use
// table.
QelRleEncodeState init_encoder() {
    QelRleEncodeState st;
    std::memset(&st, 0xCC, sizeof st);
    EXPECT_EQ(qelsEncodeRLEInit_BZ2_8u(&st), qelStatusOk);
    return st;
}

// Encodes s fed in pieces of the given sizes (cycled) into destinations of
// the given capacity per call, then flushes.
Bytes encode_split(const Bytes& s, const std::vector<std::int32_t>& pieces, std::int32_t cap, QelRleEncodeState& st) {
    Bytes out;
    std::size_t pos = 0, k = 0;
    Bytes dst(static_cast<std::size_t>(cap));
    while (pos < s.size()) {
        // The piece sizes repeat from the start when the list runs out, and the last piece is cut
        // to what is left of the source.
        std::int32_t len = pieces[k++ % pieces.size()];
        if (static_cast<std::size_t>(len) > s.size() - pos) len = static_cast<std::int32_t>(s.size() - pos);
        const std::uint8_t* p = s.data() + pos;
        std::int32_t left = len;
        // A full destination ends a call early with p and left already advanced, so the same piece
        // is continued with an emptied buffer until it is used up.
        while (left > 0) {
            std::int32_t n = cap;
            const QelStatus r = qelsEncodeRLE_BZ2_8u(&p, &left, dst.data(), &n, &st);
            EXPECT_TRUE(r == qelStatusOk || r == qelStatusDstSizeShort);
            EXPECT_EQ(r == qelStatusDstSizeShort, left > 0);
            out.insert(out.end(), dst.begin(), dst.begin() + n);
        }
        pos += static_cast<std::size_t>(len);
    }
    // The encoder holds back the count byte of an open run, since more equal bytes could follow.
    // The flush writes it, and one byte of room is enough.
    std::int32_t n = cap;
    EXPECT_EQ(qelsEncodeRLEFlush_BZ2_8u(dst.data(), &n, &st), qelStatusOk);
    out.insert(out.end(), dst.begin(), dst.begin() + n);
    return out;
}

// Decodes with the given room per call, always passing the whole rest of
// the coded block, then flushes.
Bytes decode_rooms(const Bytes& coded, std::int32_t room, std::size_t expect_size) {
    QelRleDecodeState st;
    EXPECT_EQ(qelsDecodeRLEStateInit_BZ2_8u(&st), qelStatusOk);
    Bytes out(expect_size + 1);
    std::uint8_t* d = out.data();
    const std::uint8_t* p = coded.data();
    std::int32_t left = static_cast<std::int32_t>(coded.size());
    QelStatus last = qelStatusOk;
    int guard = 0;
    // The loop goes by the unread source and not by the status, since a call can return Ok with
    // source left over. The coded block must be complete: four equal bytes without their count
    // would never be taken, and the guard would end the loop.
    while (left > 0 && guard++ < 10000000) {
        std::int32_t r = room;
        last = qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &r, &st);
        EXPECT_TRUE(last == qelStatusOk || last == qelStatusDstSizeShort);
    }
    // DstSizeShort from the last call means that a run is still pending although the source is
    // used up. Flushing goes on, with new room each time, until it reports Ok.
    while (last == qelStatusDstSizeShort) {
        std::uint32_t r = static_cast<std::uint32_t>(room);
        last = qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &r);
    }
    out.resize(static_cast<std::size_t>(d - out.data()));
    return out;
}

Bytes with_runs(std::size_t n, std::uint32_t seed) {
    qeltest::Rng rng(seed);
    Bytes s;
    while (s.size() < n) {
        const std::uint32_t kind = rng.below(4);
        // The four kinds give runs below four, runs just from four on, runs around the group limit
        // of 259, and runs of widely mixed length.
        const std::size_t len = kind == 0 ? 1 + rng.below(3) : kind == 1 ? 4 + rng.below(4) : kind == 2 ? 255 + rng.below(10) : 1 + rng.below(700);
        // With so few byte values neighbouring runs often share one and merge, which gives runs
        // longer than any single length drawn.
        s.insert(s.end(), len, static_cast<std::uint8_t>(rng.below(3)));
    }
    s.resize(n);
    return s;
}

TEST(RleEncode, RunLengthsAroundTheLimits) {
    struct Case {
        std::size_t len;
        // 259 is the longest single group, with count 255. One more byte starts a new group, so
        // 260 ends in a lone 7, and 263 ends in a second group of four with count 0.
        Bytes coded;
    } cases[] = {{1, {7}},
                 {3, {7, 7, 7}},
                 {4, {7, 7, 7, 7, 0}},
                 {5, {7, 7, 7, 7, 1}},
                 {259, {7, 7, 7, 7, 255}},
                 {260, {7, 7, 7, 7, 255, 7}},
                 {263, {7, 7, 7, 7, 255, 7, 7, 7, 7, 0}},
                 {518, {7, 7, 7, 7, 255, 7, 7, 7, 7, 255}}};
    for (const Case& c : cases) {
        const Bytes s(c.len, 7);
        QelRleEncodeState st = init_encoder();
        EXPECT_EQ(encode_split(s, {1 << 20}, 1 << 12, st), c.coded) << c.len;
    }
    // The count byte may equal the run byte, and is marked in use.
    QelRleEncodeState st = init_encoder();
    // Thirteen nines are four written out and a count of 13 - 4 = 9, so the coded form is five
    // nines.
    EXPECT_EQ(encode_split(Bytes(4 + 9, 9), {100}, 100, st), (Bytes{9, 9, 9, 9, 9}));
    st = init_encoder();
    // The coded form is 1, 1, 1, 1, 0, 2. The value 0 occurs only as the count byte, yet the table
    // must mark it, because the later stages see the coded bytes and not the source.
    encode_split(Bytes{1, 1, 1, 1, 2}, {100}, 100, st);
    std::uint8_t table[256];
    ASSERT_EQ(qelsRLEGetInUseTable_8u(table, &st), qelStatusOk);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(table[v], v <= 2 ? 1 : 0) << v;
}

TEST(RleEncode, AnySplitOfSourceAndDestinationCodesAsOneCall) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        const Bytes s = with_runs(3000, seed);
        const Bytes expect = reference_rle(s);
        QelRleEncodeState one = init_encoder();
        // The state of this single call is kept as the reference for the in-use table of every
        // split below.
        ASSERT_EQ(encode_split(s, {1 << 20}, 1 << 20, one), expect);
        // The sizes cut runs before, at and after the fourth byte and around the 259-byte limit,
        // so the run length has to survive in the state between calls.
        const std::vector<std::vector<std::int32_t>> pieces = {{1}, {2}, {3}, {4}, {5}, {7, 1}, {259}, {260, 3}};
        for (const auto& pc : pieces)
            for (std::int32_t cap : {1, 2, 5, 64, 1 << 16}) {
                QelRleEncodeState st = init_encoder();
                ASSERT_EQ(encode_split(s, pc, cap, st), expect) << "piece " << pc[0] << " cap " << cap;
                // Count bytes are marked too, so this also fails if a split marks a count that was
                // not the final one.
                EXPECT_EQ(std::memcmp(st.inUse, one.inUse, 256), 0);
            }
    }
    // Every split point of one source into two calls.
    const Bytes s = with_runs(600, 9);
    const Bytes expect = reference_rle(s);
    // The second piece is larger than the source and is cut to the rest, which makes exactly two
    // calls.
    for (std::int32_t cut = 1; cut < 600; ++cut) {
        QelRleEncodeState st = init_encoder();
        ASSERT_EQ(encode_split(s, {cut, 1 << 20}, 1 << 12, st), expect) << cut;
    }
}

TEST(RleEncode, FlushClosesOnlyRunsOfFour) {
    for (std::size_t len : {1u, 2u, 3u, 4u, 100u}) {
        QelRleEncodeState st = init_encoder();
        const Bytes s(len, 3);
        const std::uint8_t* p = s.data();
        std::int32_t left = static_cast<std::int32_t>(len), n = 1000;
        Bytes dst(1000);
        ASSERT_EQ(qelsEncodeRLE_BZ2_8u(&p, &left, dst.data(), &n, &st), qelStatusOk);
        // The state counts the whole run, including the four bytes already written, so the count
        // byte still due is runLength - 4.
        EXPECT_EQ(st.runLength, static_cast<std::int32_t>(len));
        std::uint8_t flushed = 0xEE;
        std::int32_t m = 1;
        ASSERT_EQ(qelsEncodeRLEFlush_BZ2_8u(&flushed, &m, &st), qelStatusOk);
        EXPECT_EQ(m, len >= 4 ? 1 : 0);
        // A run of 100 flushes the count 96. A run below four is already complete in the output,
        // so the flush writes nothing and the marker 0xEE stays.
        EXPECT_EQ(flushed, len >= 4 ? len - 4 : 0xEE);
        EXPECT_EQ(st.lastByte, 3);
        // Writing the count closes the group, so the length goes back to 0. A shorter run stays
        // open in the state.
        EXPECT_EQ(st.runLength, len >= 4 ? 0 : static_cast<std::int32_t>(len));
    }
}

TEST(RleEncode, ArgumentChecksWriteNothing) {
    QelRleEncodeState st = init_encoder();
    // The whole state is copied so that the comparison below catches a change in any field.
    const QelRleEncodeState before = st;
    const std::uint8_t src[4] = {1, 2, 3, 4};
    const std::uint8_t* p = src;
    const std::uint8_t* null_src = nullptr;
    std::uint8_t dst[4] = {9, 9, 9, 9};
    std::int32_t left = 4, cap = 4, zero = 0;
    EXPECT_EQ(qelsEncodeRLE_BZ2_8u(nullptr, &left, dst, &cap, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeRLE_BZ2_8u(&null_src, &left, dst, &cap, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeRLE_BZ2_8u(&p, &left, dst, &cap, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeRLE_BZ2_8u(&p, &zero, dst, &cap, &st), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeRLE_BZ2_8u(&p, &left, dst, &zero, &st), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeRLEFlush_BZ2_8u(dst, &zero, &st), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeRLEFlush_BZ2_8u(nullptr, &cap, &st), qelStatusNullPointer);
    EXPECT_EQ(p, src);
    EXPECT_EQ(left, 4);
    EXPECT_EQ(cap, 4);
    // None of the refused calls, the two flushes included, may have changed the state.
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
    EXPECT_EQ(dst[0], 9);
    std::int32_t size = 0;
    EXPECT_EQ(qelsRLEGetSize_BZ2_8u(&size), qelStatusOk);
    EXPECT_EQ(size, 264);
    EXPECT_EQ(qelsRLEGetSize_BZ2_8u(nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeRLEInit_BZ2_8u(nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsRLEGetInUseTable_8u(nullptr, &st), qelStatusNullPointer);
}

TEST(RleDecode, RoundTripWithEveryRoom) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const Bytes s = with_runs(4000, seed);
        const Bytes coded = reference_rle(s);
        // Rooms smaller than a run force the decoder to carry the rest over as pending bytes, and
        // 258 to 260 lie around the longest group.
        for (std::int32_t room : {1, 2, 3, 4, 5, 7, 100, 258, 259, 260, 1000, 1 << 20})
            ASSERT_EQ(decode_rooms(coded, room, s.size()), s) << "room " << room;
    }
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 9u}) {
        const Bytes s = qeltest::generate(qeltest::Gen::random, n, 4);
        ASSERT_EQ(decode_rooms(reference_rle(s), 1 << 10, n), s);
    }
}

TEST(RleDecode, MergedRunsAndPendingBytes) {
    // The first group is 4 + 255 = 259 fives and the second 4 + 10 = 14, together 273. The decoder
    // must start counting to four again after a count byte, even though the byte value stays the
    // same.
    const Bytes coded = {5, 5, 5, 5, 255, 5, 5, 5, 5, 10};
    EXPECT_EQ(decode_rooms(coded, 1 << 12, 273), Bytes(273, 5));

    QelRleDecodeState st;
    ASSERT_EQ(qelsDecodeRLEStateInit_BZ2_8u(&st), qelStatusOk);
    const Bytes src = {5, 5, 5, 5, 6, 1, 2};  // 10 fives, then 1 2
    Bytes out(64, 0);
    const std::uint8_t* p = src.data();
    std::uint8_t* d = out.data();
    std::int32_t left = 7, room = 4;
    // The four fives fill the room, and the count 6 is still read and kept as pending. That takes
    // five of the seven source bytes.
    ASSERT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusDstSizeShort);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(d - out.data(), 4);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(st.runByte, 5);
    EXPECT_EQ(st.pending, 6u);
    // The pending run fills the next destination exactly: Ok, no source taken.
    room = 6;
    ASSERT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusOk);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(room, 0);
    // With no run pending, one byte of room takes one source byte, the 1. DstSizeShort reports an
    // unfinished run, not unread source, so a caller has to look at left as well.
    room = 1;
    ASSERT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusOk);
    EXPECT_EQ(left, 1);  // the last byte did not fit; Ok all the same
    room = 5;
    ASSERT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusOk);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(room, 4);
    out.resize(static_cast<std::size_t>(d - out.data()));
    Bytes expect(10, 5);
    expect.insert(expect.end(), {1, 2});
    EXPECT_EQ(out, expect);
}

TEST(RleDecode, FlushWritesThePendingRun) {
    QelRleDecodeState st;
    ASSERT_EQ(qelsDecodeRLEStateInit_BZ2_8u(&st), qelStatusOk);
    const Bytes src = {8, 8, 8, 8, 200};
    // The run is 4 + 200 = 204 bytes long. The extra byte must stay 0, which shows that the flush
    // stops at the end of the run.
    Bytes out(204 + 1, 0);
    const std::uint8_t* p = src.data();
    std::uint8_t* d = out.data();
    std::int32_t left = 5, room = 4;
    ASSERT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusDstSizeShort);
    EXPECT_EQ(left, 0);
    // The first four bytes filled the room of 4, so 200 are pending. This flush writes 100 of them
    // and keeps the other 100.
    std::uint32_t r = 100;
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &r), qelStatusDstSizeShort);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(st.pending, 100u);
    // The flush accepts a room of zero and reports the pending run as DstSizeShort, whereas the
    // decoding call rejects zero room as a size error.
    r = 0;
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &r), qelStatusDstSizeShort);
    // One byte more than needed, so the room left over must be exactly 1.
    r = 101;
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &r), qelStatusOk);
    EXPECT_EQ(r, 1u);
    // A runByte of -1 means that no run is open. It lies outside the byte range, so it cannot
    // equal a source byte.
    EXPECT_EQ(st.runByte, -1);
    EXPECT_EQ(d - out.data(), 204);
    EXPECT_EQ(out[204], 0);
    for (int i = 0; i < 204; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 8);
    // Nothing pending: nothing written, Ok.
    r = 5;
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &r), qelStatusOk);
    EXPECT_EQ(r, 5u);
    std::uint8_t* null_dst = nullptr;
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(&st, &null_dst, &r), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeRLEStateFlush_BZ2_8u(nullptr, &d, &r), qelStatusNullPointer);
}

TEST(RleDecode, CountByteBeyondTheSourceIsNotRead) {
    // Exactly sized heap copies, so any read past the end is caught.
    struct Case {
        Bytes src;
        // Bytes written before the four equal ones that lack a count. In the last case both groups
        // hold the byte 2, and the second must still be seen as a new group after the count 0.
        std::int32_t produced;
    } cases[] = {{{1, 4, 4, 4, 4}, 1}, {{4, 4, 4, 4}, 0}, {{2, 2, 2, 2, 0, 4, 4, 4, 4}, 4}, {{2, 2, 2, 2, 0, 2, 2, 2, 2}, 4}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> src(c.src);
        QelRleDecodeState st;
        ASSERT_EQ(qelsDecodeRLEStateInit_BZ2_8u(&st), qelStatusOk);
        Bytes out(64);
        const std::uint8_t* p = src.data();
        std::uint8_t* d = out.data();
        std::int32_t left = static_cast<std::int32_t>(src.size()), room = 64;
        // Running out of source before a count byte is not an error. The four bytes stay unread,
        // to be passed in again together with their count.
        EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st), qelStatusOk);
        EXPECT_EQ(left, 4);  // the four bytes wait for their count
        EXPECT_EQ(64 - room, c.produced);
    }
}

TEST(RleDecode, ArgumentChecksWriteNothing) {
    QelRleDecodeState st;
    ASSERT_EQ(qelsDecodeRLEStateInit_BZ2_8u(&st), qelStatusOk);
    const std::uint8_t src[2] = {1, 2};
    const std::uint8_t* p = src;
    const std::uint8_t* null_src = nullptr;
    std::uint8_t out[2] = {7, 7};
    std::uint8_t* d = out;
    std::uint8_t* null_dst = nullptr;
    std::int32_t left = 2, room = 2, zero = 0;
    EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&null_src, &left, &d, &room, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &null_dst, &room, &st), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &zero, &d, &room, &st), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &zero, &st), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeRLEStateInit_BZ2_8u(nullptr), qelStatusNullPointer);
    // The pointers, like the output, must be as they were, so a caller can correct the arguments
    // and repeat the call.
    EXPECT_EQ(p, src);
    EXPECT_EQ(d, out);
    EXPECT_EQ(out[0], 7);
}

TEST(Dictionary, ReduceExpandRoundTripAndChecks) {
    std::uint8_t in_use[256] = {};
    // A value is replaced by its position among the values in use, in rising order: 3 becomes 0,
    // 200 becomes 3 and 255 becomes 4.
    for (int v : {3, 10, 11, 200, 255}) in_use[v] = 1;
    Bytes buf = {3, 10, 11, 200, 255, 3, 255};
    const Bytes orig = buf;
    std::int32_t size = -1;
    ASSERT_EQ(qelsReduceDictionary_8u_I(in_use, buf.data(), 7, &size), qelStatusOk);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(buf, (Bytes{0, 1, 2, 3, 4, 0, 4}));
    Bytes keep = buf;
    // A size of 4 contradicts the five values marked in the table, and the data contains the index
    // 4. The call must fail before it changes the buffer, since it works in place.
    EXPECT_EQ(qelsExpandDictionary_8u_I(in_use, buf.data(), 7, 4), qelStatusError);
    EXPECT_EQ(buf, keep);
    EXPECT_EQ(qelsExpandDictionary_8u_I(in_use, buf.data(), 7, 0), qelStatusSizeError);
    EXPECT_EQ(qelsExpandDictionary_8u_I(in_use, buf.data(), 0, 5), qelStatusSizeError);
    ASSERT_EQ(qelsExpandDictionary_8u_I(in_use, buf.data(), 7, 5), qelStatusOk);
    EXPECT_EQ(buf, orig);

    // All values in use: both maps are the identity.
    std::uint8_t all[256];
    std::memset(all, 1, 256);
    // With all 256 values in use the reported size no longer fits in a byte.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    Bytes b = every;
    ASSERT_EQ(qelsReduceDictionary_8u_I(all, b.data(), 256, &size), qelStatusOk);
    EXPECT_EQ(size, 256);
    EXPECT_EQ(b, every);
    ASSERT_EQ(qelsExpandDictionary_8u_I(all, b.data(), 256, 256), qelStatusOk);
    EXPECT_EQ(b, every);

    const std::uint8_t none[256] = {};
    // The value -1 shows that the call really stores the 0. An empty table is accepted by the
    // reduction and gives Ok.
    size = -1;
    ASSERT_EQ(qelsReduceDictionary_8u_I(none, b.data(), 3, &size), qelStatusOk);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(qelsReduceDictionary_8u_I(none, b.data(), 0, &size), qelStatusSizeError);
    EXPECT_EQ(qelsReduceDictionary_8u_I(none, b.data(), 3, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsExpandDictionary_8u_I(nullptr, b.data(), 3, 1), qelStatusNullPointer);
}

// The whole pipeline on real data: encode with the in-use table, reduce,
// expand, decode.
TEST(RlePipeline, RealFilesRoundTrip) {
    for (const auto& f : qeltest::real_files(1 << 20)) {
        if (f.data.empty()) continue;
        QelRleEncodeState st = init_encoder();
        // Pieces of 65536 and 777 bytes alternate, and a capacity below the larger one can make a
        // piece need several calls.
        Bytes coded = encode_split(f.data, {65536, 777}, 50000, st);
        ASSERT_EQ(coded, reference_rle(f.data)) << f.name;
        std::uint8_t table[256];
        // The table is read after encode_split has flushed, because the flush can add one last
        // count byte that the mapping has to cover.
        ASSERT_EQ(qelsRLEGetInUseTable_8u(table, &st), qelStatusOk);
        std::int32_t size = 0;
        ASSERT_EQ(qelsReduceDictionary_8u_I(table, coded.data(), static_cast<std::int32_t>(coded.size()), &size),
                  qelStatusOk);
        // Both mappings work in place, so coded is the run-length form again after this call and
        // can go straight to the decoder.
        ASSERT_EQ(qelsExpandDictionary_8u_I(table, coded.data(), static_cast<std::int32_t>(coded.size()), size),
                  qelStatusOk);
        ASSERT_EQ(decode_rooms(coded, 4096, f.data.size()), f.data) << f.name;
    }
}

}  // namespace
