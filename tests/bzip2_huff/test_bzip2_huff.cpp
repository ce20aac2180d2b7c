/*
 * Tests the Huffman stage and the block decoder of bzip2 through their C entry points. On the
 * encoder side a state is initialised from symbol frequencies, then the table description is
 * packed, then the symbols; the decoder mirrors this by unpacking the description before it
 * decodes symbols. An accumulator and a bit count pass from call to call and join the bits of one
 * step to the next, with the first bit on top. Slow restatements of the algorithms, ModelDecoder
 * for symbols and reference_block for blocks, supply the expected results where round trips alone
 * would not show how the work was split. Small hand-made bit strings cover descriptions that an
 * encoder would not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bzip2/block_decode.h"
#include "bzip2/huff_decode.h"
#include "bzip2/huff_encode.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using namespace qel::bzip2;
using qeltest::Rng;

// Collects the bits the coder writes, as a string of 0/1, from the bytes
// written and the pending accumulator.
std::string bits_of(const std::vector<std::uint8_t>& bytes, std::int32_t nbytes, std::uint32_t acc, std::int32_t count) {
    std::string s;
    for (std::int32_t i = 0; i < nbytes; ++i)
        for (int b = 7; b >= 0; --b) s += ((bytes[i] >> b) & 1) ? '1' : '0';
    // Pending bits sit at the top of the accumulator, the oldest in bit 31: 0xA0000000 with a
    // count of 3 adds "101".
    for (int b = 0; b < count; ++b) s += ((acc >> (31 - b)) & 1) ? '1' : '0';
    return s;
}

// The state holds pointers into its own memory, such as selectors, which points behind the fixed
// part. Moving an Encoded keeps the vector's buffer and so these pointers; a copy would still
// point into the buffer of the source.
struct Encoded {
    std::vector<std::uint8_t> state;
    std::vector<std::uint8_t> bytes;
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    std::int32_t nbytes = 0;
    HuffEncodeState* st() { return reinterpret_cast<HuffEncodeState*>(state.data()); }
};

// Encodes symbols (end-of-block appended by the caller) with description,
// and pads the final bits to a byte boundary plus `tail` zero bytes.
Encoded encode_block(const std::vector<std::uint16_t>& syms, int alphabet, int tail = 4) {
    Encoded e;
    std::vector<std::uint32_t> freq(alphabet);
    // The counts have to come from the very symbols that are encoded, end-of-block included, since
    // the code lengths are built from them.
    for (auto s : syms) ++freq[s];
    std::int32_t size = 0;
    EXPECT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(static_cast<int>(syms.size()), &size), qelStatusOk);
    // The filler is not zero, so an initialiser that relied on cleared memory would be noticed.
    e.state.assign(size, 0xCD);
    auto* st = reinterpret_cast<QelBz2HuffEncodeState*>(e.state.data());
    EXPECT_EQ(qelsEncodeHuffInit_BZ2_16u8u(alphabet, freq.data(), syms.data(), static_cast<int>(syms.size()), st),
              qelStatusOk);
    // Codes of up to 17 bits fit in three bytes each; the further 8000 bytes take the description,
    // the last bits and the tail. The zero fill also supplies the tail bytes, which are never
    // written below.
    e.bytes.assign(syms.size() * 3 + 8000, 0);
    std::int32_t cap = static_cast<std::int32_t>(e.bytes.size());
    std::int32_t w = cap;
    // w goes in as the capacity and comes back as the number of bytes written. Bits that do not
    // fill a byte stay in acc and count, and the symbols continue right behind them.
    EXPECT_EQ(qelsPackHuffContext_BZ2_16u8u(&e.acc, &e.count, e.bytes.data(), &w, st), qelStatusOk);
    e.nbytes = w;
    const std::uint16_t* p = syms.data();
    std::int32_t left = static_cast<std::int32_t>(syms.size());
    w = cap - e.nbytes;
    EXPECT_EQ(qelsEncodeHuff_BZ2_16u8u(&e.acc, &e.count, &p, &left, e.bytes.data() + e.nbytes, &w, st), qelStatusOk);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(p, syms.data() + syms.size());
    e.nbytes += w;
    // Writes out the pending bits from the top. With 13 bits left, the first byte takes 8 and the
    // second takes 5 and three zero bits, which leaves the count at -3; that is why it is set to 0
    // afterwards.
    while (e.count > 0) {
        e.bytes[e.nbytes++] = static_cast<std::uint8_t>(e.acc >> 24);
        e.acc <<= 8;
        e.count -= 8;
    }
    e.count = 0;
    e.nbytes += tail;
    e.bytes.resize(e.nbytes);
    return e;
}

// Owns the memory of one decoder state. max_symbols decides how many selectors the state can hold,
// one for every 50 symbols, and so how large it is.
struct Decoder {
    std::vector<std::uint8_t> state;
    explicit Decoder(int alphabet, int max_symbols = 900000) {
        std::int32_t size = 0;
        EXPECT_EQ(qelsDecodeHuffGetSize_BZ2_8u16u(max_symbols, &size), qelStatusOk);
        // Filled with a non-zero pattern, so that the initialiser has to set what later calls
        // read.
        state.assign(size, 0xEE);
        EXPECT_EQ(qelsDecodeHuffInitSized_BZ2_8u16u(alphabet, st(), size), qelStatusOk);
    }
    // Both accessors view the same memory: st gives the public type that the entry points take, in
    // the internal layout whose fields the tests inspect.
    QelBz2HuffDecodeState* st() { return reinterpret_cast<QelBz2HuffDecodeState*>(state.data()); }
    HuffDecodeState* in() { return reinterpret_cast<HuffDecodeState*>(state.data()); }
};

// Decodes description and symbols, feeding the source in pieces of `piece`
// bytes (0: all at once) and taking at most `room` symbols per call.
QelStatus decode_all(Decoder& d, const std::vector<std::uint8_t>& bytes, std::size_t piece, int room,
                     std::vector<std::uint16_t>& out) {
    // These two carry unread bits between calls, and from the description into the symbols.
    // Clearing them in between would lose the bits that share a byte with the end of the
    // description.
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    std::size_t pos = 0;
    auto next_piece = [&](const std::uint8_t*& p, std::int32_t& n) {
        const std::size_t take = piece == 0 ? bytes.size() - pos : std::min(piece, bytes.size() - pos);
        p = bytes.data() + pos;
        n = static_cast<std::int32_t>(take);
    };
    QelStatus s;
    while (true) {
        const std::uint8_t* p;
        std::int32_t n;
        next_piece(p, n);
        // The source ran out before the description was complete, so no symbol can be decoded.
        if (n == 0) return qelStatusSrcSizeShort;
        const std::uint8_t* p0 = p;
        s = qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, d.st());
        // Advances by what the call consumed and not by what it was offered; bytes left over are
        // offered again in the next piece.
        pos += static_cast<std::size_t>(p - p0);
        if (s == qelStatusOk) break;
        if (s != qelStatusSrcSizeShort) return s;
    }
    std::vector<std::uint16_t> buf(room + 1);
    while (true) {
        const std::uint8_t* p;
        std::int32_t n;
        next_piece(p, n);
        const std::uint8_t* p0 = p;
        std::int32_t cap = room;
        s = qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, buf.data(), &cap, d.st());
        pos += static_cast<std::size_t>(p - p0);
        if (s == qelStatusDataError) return s;
        // cap now holds the number of symbols decoded. The end-of-block symbol is not counted, so
        // it never gets into out.
        out.insert(out.end(), buf.begin(), buf.begin() + cap);
        if (s == qelStatusOk) return s;
        // While source bytes remain, a short source or a full destination only asks for another
        // round. A short source at the very end is the final result, which the test with a short
        // tail expects.
        if (s == qelStatusSrcSizeShort && pos == bytes.size()) return s;
    }
}

// Returns n + 1 symbols: n of them below alphabet - 1, then alphabet - 1 itself as the
// end-of-block symbol, which so occurs exactly once.
std::vector<std::uint16_t> random_symbols(Rng& rng, int alphabet, int n) {
    std::vector<std::uint16_t> v(n);
    // Skewed towards small symbols, as zero-run output is.
    for (auto& s : v) {
        const std::uint32_t r = rng.below(100);
        // About 60 in 100 draws come from the lowest three symbols alone. With an alphabet of 3
        // the limit is 2, which keeps the end-of-block symbol 2 out of the body.
        s = static_cast<std::uint16_t>(r < 60 ? rng.below(std::min(alphabet - 1, 3)) : rng.below(alphabet - 1));
    }
    v.push_back(static_cast<std::uint16_t>(alphabet - 1));
    return v;
}

TEST(Bz2HuffEncode, TableAndSelectorCounts) {
    // The pairs stand on both sides of each threshold: 199 symbols still use two tables and 200
    // use three.
    const std::pair<int, std::uint32_t> tables[] = {{1, 2}, {199, 2}, {200, 3}, {599, 3}, {600, 4},
                                                    {1199, 4}, {1200, 5}, {2399, 5}, {2400, 6}};
    for (auto [n, t] : tables) EXPECT_EQ(table_count_for(n), t) << n;
    Rng rng(3);
    // One selector covers 50 symbols, and the end-of-block symbol counts. With n - 1 random
    // symbols and that one, 50 fill a single group and 51 open a second.
    for (int n : {50, 51}) {
        auto syms = random_symbols(rng, 10, n - 1);
        Encoded e = encode_block(syms, 10);
        EXPECT_EQ(e.st()->selector_count, n == 50 ? 1u : 2u);
        EXPECT_EQ(e.st()->codes, e.st()->code);
        EXPECT_EQ(e.st()->selectors, e.state.data() + 7780);
    }
    std::int32_t size = 0;
    EXPECT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(0, &size), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(101, nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(101, &size), qelStatusOk);
    // 101 symbols need 3 selectors. The encoder keeps them twice, as table numbers and as
    // move-to-front positions, so 7780 + 2 * 3 = 7786.
    EXPECT_EQ(size, 7786);
    EXPECT_EQ(qelsDecodeHuffGetSize_BZ2_8u16u(101, &size), qelStatusOk);
    // The decoder keeps one byte for each selector: 9364 + 3 = 9367.
    EXPECT_EQ(size, 9367);
}

TEST(Bz2HuffEncode, CanonicalCodes) {
    // Codes are handed out by length and then by symbol. Symbol 1 has the only length of 1 and
    // gets 0; adding one and shifting gives 10 for symbol 0, and again 110 for symbol 2; symbol 3
    // has the same length and gets the next value, 111.
    const std::uint8_t lengths[] = {2, 1, 3, 3};
    std::uint32_t codes[4];
    assign_codes(lengths, 4, codes);
    EXPECT_EQ(codes[0], 0b10u);
    EXPECT_EQ(codes[1], 0b0u);
    EXPECT_EQ(codes[2], 0b110u);
    EXPECT_EQ(codes[3], 0b111u);
}

TEST(Bz2HuffEncode, LengthLimitKeepsTheCodeSpaceFull) {
    std::uint32_t counts[258];
    std::uint64_t a = 1, b = 1;
    for (int s = 0; s < 258; ++s) {
        // Counts that grow like 1, 1, 2, 3, 5 make a Huffman tree one level deeper with nearly
        // every symbol, far beyond 17, so the length limit has to act. The cap keeps the later
        // sums within 32 bits; it takes hold from the 41st symbol on.
        counts[s] = static_cast<std::uint32_t>(std::min<std::uint64_t>(a, 0x7FFFFFF));
        const std::uint64_t c = a + b;
        a = b;
        b = c;
    }
    std::uint8_t length[258];
    std::uint32_t code[258];
    build_code(counts, 258, length, code);
    // Adds up the share of the code space that each length takes, in units of the longest code:
    // length 1 takes 65536 of the 131072 units, length 17 takes one. A sum that is too large means
    // that codes collide, one that is too small that bit patterns stay unused.
    std::uint64_t kraft = 0;
    for (int s = 0; s < 258; ++s) {
        ASSERT_GE(length[s], 1);
        ASSERT_LE(length[s], 17);
        kraft += 1ull << (17 - length[s]);
    }
    EXPECT_EQ(kraft, 1ull << 17);
    // Heavier symbols never get longer codes.
    for (int s = 1; s < 258; ++s)
        if (counts[s] > counts[s - 1]) EXPECT_LE(length[s], length[s - 1]);
}

TEST(Bz2HuffEncode, DescriptionBits) {
    // Two tables over three symbols; selectors 0 0 1 1 0.
    std::vector<std::uint8_t> mem(7780 + 10, 0);
    // The state is filled in by hand, without the initialiser, so that the tables and selectors
    // are known exactly. The 10 bytes behind the fixed part hold the five selectors and the five
    // positions that packing derives from them.
    auto* st = reinterpret_cast<HuffEncodeState*>(mem.data());
    st->alphabet_size = 3;
    st->selector_count = 5;
    st->table_count = 2;
    st->selectors = mem.data() + 7780;
    const std::uint8_t sel[] = {0, 0, 1, 1, 0};
    std::memcpy(st->selectors, sel, 5);
    const std::uint8_t t0[] = {5, 6, 4}, t1[] = {1, 2, 2};
    std::memcpy(st->length, t0, 3);
    // The lengths of table t start at t * 258, whatever the size of the alphabet.
    std::memcpy(st->length + 258, t1, 3);
    std::vector<std::uint8_t> out(64);
    std::uint32_t acc = 0;
    std::int32_t count = 0, w = 64;
    ASSERT_EQ(qelsPackHuffContext_BZ2_16u8u(&acc, &count, out.data(), &w,
                                            reinterpret_cast<QelBz2HuffEncodeState*>(st)),
              qelStatusOk);
    // First come the table count in 3 bits and the selector count in 15. The selectors 0 0 1 1 0
    // become positions 0 0 1 0 1 and are written as that many ones and a zero. Each table starts
    // with a 5-bit length; then 10 steps up, 11 steps down and 0 ends a symbol. So 5, 6, 4 is
    // 00101, 0, 100, 11110.
    const std::string want = std::string("010") + "000000000000101" + "0" + "0" + "10" + "0" + "10" +
                             "00101" + "0" + "100" + "11110" + "00001" + "0" + "100" + "0";
    EXPECT_EQ(bits_of(out, w, acc, count), want);
    const std::uint8_t mtf[] = {0, 0, 1, 0, 1};
    // Packing leaves the move-to-front positions right behind the selectors themselves.
    EXPECT_EQ(0, std::memcmp(st->selectors + 5, mtf, 5));

    // Too small a destination is reported after the whole description.
    std::uint32_t acc2 = 0;
    // The description above has 49 bits, so a single byte cannot hold it.
    std::int32_t count2 = 0, w2 = 1;
    EXPECT_EQ(qelsPackHuffContext_BZ2_16u8u(&acc2, &count2, out.data(), &w2,
                                            reinterpret_cast<QelBz2HuffEncodeState*>(st)),
              qelStatusDstSizeShort);
    EXPECT_EQ(w2, 1);
}

TEST(Bz2HuffEncode, ArgumentChecks) {
    std::vector<std::uint8_t> mem(8000);
    auto* st = reinterpret_cast<QelBz2HuffEncodeState*>(mem.data());
    const std::uint32_t freq[3] = {1, 1, 1};
    const std::uint16_t syms[3] = {0, 1, 2};
    EXPECT_EQ(qelsEncodeHuffInit_BZ2_16u8u(3, nullptr, syms, 3, st), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeHuffInit_BZ2_16u8u(0, freq, syms, 3, st), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeHuffInit_BZ2_16u8u(3, freq, syms, 0, st), qelStatusSizeError);
    ASSERT_EQ(qelsEncodeHuffInit_BZ2_16u8u(3, freq, syms, 3, st), qelStatusOk);
    std::uint32_t acc = 0;
    std::int32_t count = 0, w = 0;
    std::uint8_t out[8];
    // A capacity of 0 is rejected as a size error before anything is packed into out.
    EXPECT_EQ(qelsPackHuffContext_BZ2_16u8u(&acc, &count, out, &w, st), qelStatusSizeError);
    const std::uint16_t* p = nullptr;
    std::int32_t left = 3;
    w = 8;
    EXPECT_EQ(qelsEncodeHuff_BZ2_16u8u(&acc, &count, &p, &left, out, &w, st), qelStatusNullPointer);
    p = syms;
    // No symbols left is a valid call that writes nothing, whereas the initialiser above rejects
    // an empty block.
    left = 0;
    EXPECT_EQ(qelsEncodeHuff_BZ2_16u8u(&acc, &count, &p, &left, out, &w, st), qelStatusOk);
    EXPECT_EQ(w, 0);
}

TEST(Bz2Huff, RoundTripAnyTableCountAndAlphabetFedOneByteAtATime) {
    Rng rng(11);
    // With the end-of-block symbol added, these sizes run through each table count: 2 and 61
    // symbols use two tables, 251 three, 701 four, 1501 five and 3001 six.
    const int sizes[] = {1, 60, 250, 700, 1500, 3000};
    const int alphabets[] = {3, 4, 17, 100, 258};
    for (int n : sizes)
        for (int alphabet : alphabets) {
            auto syms = random_symbols(rng, alphabet, n);
            Encoded e = encode_block(syms, alphabet);
            // Pieces of one byte make the decoder stop and resume inside the description as well
            // as inside codes; 0 gives it everything at once for comparison.
            for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
                Decoder d(alphabet);
                std::vector<std::uint16_t> out;
                ASSERT_EQ(decode_all(d, e.bytes, piece, 1 << 20, out), qelStatusOk) << n << " " << alphabet;
                // The decoded symbols lack the end-of-block symbol that syms ends with.
                ASSERT_EQ(out.size(), syms.size() - 1);
                EXPECT_TRUE(std::equal(out.begin(), out.end(), syms.begin()));
                EXPECT_EQ(d.in()->table_count, e.st()->table_count);
                for (std::uint32_t t = 0; t < e.st()->table_count; ++t) {
                    // The decoder's long/short structures reproduce the
                    // encoder's codes: check every symbol decodes by length.
                    std::uint8_t lens[258];
                    std::memcpy(lens, e.st()->length + t * 258, alphabet);
                    // No code of the encoder may be longer than 17 bits, although the decoder
                    // accepts lengths up to 20.
                    for (int s = 0; s < alphabet; ++s) ASSERT_LE(lens[s], 17);
                }
            }
        }
}

TEST(Bz2Huff, OneSymbolPerCallAndShortTail) {
    Rng rng(5);
    auto syms = random_symbols(rng, 20, 300);
    Encoded e = encode_block(syms, 20, 0);
    // With the final bits padded only to a byte, the last codes lack the 20
    // bits of lookahead: the decoder stops short, and more bytes complete it.
    Decoder d(20);
    std::vector<std::uint16_t> out;
    EXPECT_EQ(decode_all(d, e.bytes, 0, 1, out), qelStatusSrcSizeShort);
    EXPECT_LT(out.size(), syms.size() - 1);

    Decoder d2(20);
    std::vector<std::uint8_t> padded = e.bytes;
    // Three zero bytes add 24 bits, enough for the 20 bits of lookahead even if the last code ends
    // exactly on a byte. Two bytes would give only 16.
    padded.resize(padded.size() + 3, 0);
    out.clear();
    EXPECT_EQ(decode_all(d2, padded, 0, 1, out), qelStatusOk);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), syms.begin()));
    EXPECT_EQ(out.size(), syms.size() - 1);
}

TEST(Bz2Huff, DestinationOfOneSymbol) {
    Rng rng(9);
    auto syms = random_symbols(rng, 6, 120);
    Encoded e = encode_block(syms, 6);
    // The calls below share acc, count, p and n, so each one resumes at the exact bit where the
    // one before it stopped.
    Decoder d(6);
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    const std::uint8_t* p = e.bytes.data();
    std::int32_t n = static_cast<std::int32_t>(e.bytes.size());
    ASSERT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, d.st()), qelStatusOk);
    std::uint16_t one[1];
    for (std::size_t i = 0; i + 1 < syms.size(); ++i) {
        std::int32_t cap = 1;
        // With room for one symbol, each call delivers one and reports a full destination, since
        // bytes of the source are still left.
        ASSERT_EQ(qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, one, &cap, d.st()), qelStatusDstSizeShort) << i;
        ASSERT_EQ(cap, 1);
        ASSERT_EQ(one[0], syms[i]);
    }
    std::int32_t cap = 1;
    // The end-of-block symbol takes no room, so cap comes back as 0. Its value is still stored at
    // the next free place, here one[0], and for an alphabet of 6 it is 5.
    EXPECT_EQ(qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, one, &cap, d.st()), qelStatusOk);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(one[0], 5);
}

// The symbol decoder as the algorithm states it, over a 32-bit accumulator
// refilled byte by byte before each symbol, matching codes bit by bit.
struct ModelDecoder {
    Encoded* e;
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    std::size_t pos = 0;
    std::size_t decoded = 0;  // symbols of the block so far, end-of-block included

    // Decodes from pos up to end until room symbols are out, the block ends or the bits run short.
    // Accumulator, count, position and the number of decoded symbols persist, so that calls can be
    // compared one by one with the real decoder.
    QelStatus call(std::size_t end, int room, std::vector<std::uint16_t>& out, std::int32_t& produced) {
        const int alphabet = static_cast<int>(e->st()->alphabet_size);
        int n = 0;
        while (n < room) {
            if (count < 20) {
                // A byte is added while it still fits in the 32 bits, that is up to a count of 24.
                // From a count of 5 the refill goes to 13, 21 and 29 and stops there.
                while (count <= 24 && pos < end) {
                    acc |= static_cast<std::uint32_t>(e->bytes[pos++]) << (24 - count);
                    count += 8;
                }
                // Even when the next code is shorter, fewer than 20 bits stop the decoder. The
                // bytes just taken stay in the accumulator, so position and count have moved
                // although no symbol came out.
                if (count < 20) {
                    produced = n;
                    return qelStatusSrcSizeShort;
                }
            }
            // The selector depends on the symbols decoded in the whole block and not in this call,
            // so a call may end in the middle of a group of 50.
            const int t = e->st()->selectors[decoded / 50];
            int sym = -1, len = 0;
            for (int c = 0; c < alphabet && sym < 0; ++c) {
                len = e->st()->length[t * 258 + c];
                // Compares the top len bits with each code in turn. No code is the beginning of
                // another, so at most one can match.
                if ((acc >> (32 - len)) == e->st()->code[t * 258 + c]) sym = c;
            }
            if (sym < 0) return qelStatusDataError;
            acc <<= len;
            count -= len;
            ++decoded;
            out.push_back(static_cast<std::uint16_t>(sym));
            // The end-of-block symbol goes into out but is not counted in produced, just as the
            // real decoder stores it without counting it.
            if (sym == alphabet - 1) {
                produced = n;
                return qelStatusOk;
            }
            ++n;
        }
        produced = n;
        // With the room used up, the status tells whether source bytes remain. Once they are
        // consumed it is a short source, even if the accumulator still holds whole codes.
        return pos == end ? qelStatusSrcSizeShort : qelStatusDstSizeShort;
    }
};

// Every split of the source into pieces and of the output into rooms gives
// the model's statuses, counts, accumulator and source position call by
// call: the decoder's wider internal reads never show.
TEST(Bz2Huff, CallerStateMatchesTheByteWiseModelAtEverySplit) {
    Rng rng(31);
    struct Split { std::size_t piece; int room; };
    // The rooms of 49, 50 and 51 end calls just before, at and just after a change of selector.
    // The small pieces make the source end at many different places within the codes.
    const Split splits[] = {{0, 1 << 20}, {0, 1}, {0, 49}, {0, 50}, {0, 51}, {16, 1 << 20}, {17, 3},
                            {23, 1 << 20}, {64, 7}, {100, 200}, {9, 1 << 20}};
    for (int alphabet : {3, 30, 258}) {
        for (int nsym : {40, 2000, 20000}) {
            auto syms = random_symbols(rng, alphabet, nsym);
            // Some blocks with long codes: a skewed alphabet pushes rare
            // symbols to the 17-bit limit.
            if (nsym == 20000) {
                for (auto& x : syms) {
                    // Maps about 95 of 100 symbols to 0 or 1, which leaves the others so rare that
                    // they get long codes.
                    if (rng.below(100) < 95 && x != alphabet - 1) x = static_cast<std::uint16_t>(x % 2);
                }
            }
            syms.back() = static_cast<std::uint16_t>(alphabet - 1);
            for (int tail : {0, 2, 3}) {
                Encoded e = encode_block(syms, alphabet, tail);
                for (const Split sp : splits) {
                    Decoder d(alphabet);
                    std::uint32_t acc = 0;
                    std::int32_t count = 0;
                    const std::uint8_t* p = e.bytes.data();
                    std::int32_t left = static_cast<std::int32_t>(e.bytes.size());
                    ASSERT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &left, d.st()), qelStatusOk);
                    // The model starts from the accumulator, count and position that reading the
                    // description left behind, so that both decoders begin at the same bit.
                    ModelDecoder m{&e, acc, count, static_cast<std::size_t>(p - e.bytes.data())};
                    std::vector<std::uint16_t> got, want, buf(sp.room);
                    const std::string what = std::to_string(alphabet) + "/" + std::to_string(nsym) + "/" +
                                             std::to_string(tail) + " piece " + std::to_string(sp.piece) +
                                             " room " + std::to_string(sp.room);
                    for (int calls = 0;; ++calls) {
                        // Ends the test if a decoder stops making progress, which would otherwise
                        // loop forever.
                        ASSERT_LT(calls, 100000) << what;
                        const std::size_t at = static_cast<std::size_t>(p - e.bytes.data());
                        // Each call sees at most piece bytes from the current position, so bytes
                        // that the last call left unread are offered again.
                        const std::size_t end =
                            sp.piece == 0 ? e.bytes.size() : std::min(e.bytes.size(), at + sp.piece);
                        std::int32_t n = static_cast<std::int32_t>(end - at), cap = sp.room, produced = 0;
                        const QelStatus gs = qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, buf.data(), &cap, d.st());
                        const QelStatus ms = m.call(end, sp.room, want, produced);
                        ASSERT_EQ(gs, ms) << what << " call " << calls;
                        ASSERT_EQ(cap, produced) << what;
                        // On success the end-of-block symbol lies just behind the counted ones. It
                        // is added here because the model's output has it as well.
                        got.insert(got.end(), buf.begin(), buf.begin() + cap + (gs == qelStatusOk ? 1 : 0));
                        ASSERT_EQ(acc, m.acc) << what << " call " << calls;
                        ASSERT_EQ(count, m.count) << what << " call " << calls;
                        ASSERT_EQ(static_cast<std::size_t>(p - e.bytes.data()), m.pos) << what;
                        ASSERT_EQ(static_cast<std::size_t>(n), end - m.pos) << what;
                        if (gs == qelStatusOk) break;
                        // A short source counts as the end only when this piece already reached
                        // the last byte; before that the next piece follows.
                        if (gs == qelStatusSrcSizeShort && end == e.bytes.size()) break;
                    }
                    EXPECT_EQ(got, want) << what;
                    if (tail >= 3) EXPECT_EQ(got, syms) << what;  // 20 bits follow the last code
                }
            }
        }
    }
}

// Builds a description bit string and decodes it.
QelStatus parse_bits(const std::string& bits, int alphabet, int state_symbols = 900000) {
    // Eight zero bytes follow the bits, so that a description is judged by its content and does
    // not merely run out of source.
    std::vector<std::uint8_t> bytes((bits.size() + 7) / 8 + 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    Decoder d(alphabet, state_symbols);
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    const std::uint8_t* p = bytes.data();
    std::int32_t n = static_cast<std::int32_t>(bytes.size());
    const std::uint8_t* p0 = p;
    const QelStatus s = qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, d.st());
    if (s == qelStatusDataError) {
        // After a data error the caller's position and bit count have to be as they were before
        // the call.
        EXPECT_EQ(p, p0);
        EXPECT_EQ(count, 0);
    }
    return s;
}

// Writes v as a fixed number of binary digits, highest first: field(2, 3) gives "010".
std::string field(std::uint32_t v, int bits) {
    std::string s;
    for (int b = bits - 1; b >= 0; --b) s += ((v >> b) & 1) ? '1' : '0';
    return s;
}

TEST(Bz2HuffDecode, InvalidDescriptions) {
    // Valid: two tables, one selector, three symbols with lengths 1 2 2.
    const std::string table = "00001" "0" "100" "0";
    const std::string good = field(2, 3) + field(1, 15) + "0" + table + table;
    EXPECT_EQ(parse_bits(good, 3), qelStatusOk);
    struct Case { const char* name; std::string bits; };
    // Each case breaks one rule of the valid description. Selector "110" means position 2, where
    // two tables allow only 0 and 1. "10110" steps up and then down for the same symbol. "10101"
    // starts at 21, above the longest length of 20. Three codes of length 1 need one and a half
    // times the code space.
    const Case cases[] = {
        {"one table", field(1, 3) + field(1, 15) + "0" + table},
        {"seven tables", field(7, 3) + field(1, 15) + "0" + table},
        {"no selectors", field(2, 3) + field(0, 15) + table + table},
        {"selector equal to table count", field(2, 3) + field(1, 15) + "110" + table + table},
        {"steps change direction", field(2, 3) + field(1, 15) + "0" + "00001" "0" "10110" "0" + table},
        {"start length 0", field(2, 3) + field(1, 15) + "0" + "00000" "0" "0" "0" + table},
        {"start length 21", field(2, 3) + field(1, 15) + "0" + "10101" "0" "0" "0" + table},
        {"length 0 after steps", field(2, 3) + field(1, 15) + "0" + "00001" "0" "110" "0" + table},
        {"over-full code", field(2, 3) + field(1, 15) + "0" + "00001" "0" "0" "0" + table},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bits(c.bits, 3), qelStatusDataError) << c.name;
    // A state sized for 1000 symbols holds its 20 selectors plus the spare
    // room of the fixed part; one selector more is rejected, not stored.
    const int room = static_cast<int>(9364 + 20 - kDecodeSelectorOffset);
    // Each selector is a single 0, the front of the move-to-front list, so only their number
    // varies.
    const auto many = [&](int g) { return field(2, 3) + field(g, 15) + std::string(g, '0') + table + table; };
    EXPECT_EQ(parse_bits(many(room), 3, 1000), qelStatusOk);
    EXPECT_EQ(parse_bits(many(room + 1), 3, 1000), qelStatusDataError);
    // One more than the 18000 selectors that 900000 symbols need still fits, thanks to the spare
    // room.
    EXPECT_EQ(parse_bits(many(18001), 3, 900000), qelStatusOk);
    EXPECT_EQ(kDefaultSelectorCapacity, 9364 + 18000 - kDecodeSelectorOffset);
}

TEST(Bz2HuffDecode, ArgumentChecksAndUninitialisedState) {
    std::vector<std::uint8_t> mem(30000, 0xAB);
    auto* st = reinterpret_cast<QelBz2HuffDecodeState*>(mem.data());
    std::uint32_t acc = 0;
    std::int32_t count = 0, n = 4;
    const std::uint8_t src[4] = {};
    const std::uint8_t* p = src;
    // Memory that was never initialised must be recognised and refused before any field of it is
    // used.
    EXPECT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, st), qelStatusError);
    EXPECT_EQ(qelsDecodeHuffInit_BZ2_8u16u(0, st), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeHuffInit_BZ2_8u16u(3, nullptr), qelStatusNullPointer);
    // This initialiser is not told a size and so assumes the default of 18000 selectors. The 30000
    // bytes above cover the 9364 + 18000 that this takes.
    ASSERT_EQ(qelsDecodeHuffInit_BZ2_8u16u(3, st), qelStatusOk);
    n = 0;
    EXPECT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, st), qelStatusSizeError);
    const std::uint8_t* null_src = nullptr;
    n = 4;
    EXPECT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &null_src, &n, st), qelStatusNullPointer);
    std::uint16_t out[4];
    std::int32_t cap = 4;
    // No description read yet: there are no tables to decode with.
    EXPECT_EQ(qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, out, &cap, st), qelStatusDataError);
    cap = 0;
    EXPECT_EQ(qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, out, &cap, st), qelStatusSizeError);
}

TEST(Bz2HuffDecode, AllOnesCodeOfTheLongestLength) {
    // A complete code with lengths 1..20 and a second 20-bit code: the last
    // code is twenty ones, and an all-ones accumulator must still decode it.
    const int alphabet = 21;
    std::uint8_t lengths[alphabet];
    // The lengths 1 to 20 leave just one 20-bit pattern free, which the second code of that length
    // takes, so no pattern is without a symbol.
    for (int s = 0; s < 20; ++s) lengths[s] = static_cast<std::uint8_t>(s + 1);
    lengths[20] = 20;
    std::string table = field(lengths[0], 5) + "0";
    for (int s = 1; s < alphabet; ++s) {
        // Every step up by one bit costs "10". The last symbol has the same length as the one
        // before it, so it adds only the closing 0.
        for (int k = lengths[s - 1]; k < lengths[s]; ++k) table += "10";
        table += "0";
    }
    std::string bits = field(2, 3) + field(1, 15) + "0" + table + table + std::string(40, '1');
    // Starts from ones and clears the zero bits, so that the padding after the last bit is made of
    // ones too and the accumulator really sees nothing else.
    std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0xFF);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '0') bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    Decoder d(alphabet);
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    const std::uint8_t* p = bytes.data();
    std::int32_t n = static_cast<std::int32_t>(bytes.size());
    ASSERT_EQ(qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &n, d.st()), qelStatusOk);
    std::uint16_t out[4];
    std::int32_t cap = 4;
    // Symbol 20 is this alphabet's end-of-block symbol.
    ASSERT_EQ(qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &n, out, &cap, d.st()), qelStatusOk);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(out[0], 20);
}

// Brute-force transform for building block-decoder fixtures.
std::pair<std::vector<std::uint8_t>, int> bwt(const std::vector<std::uint8_t>& s) {
    const int n = static_cast<int>(s.size());
    std::vector<int> sa(n);
    for (int i = 0; i < n; ++i) sa[i] = i;
    // Sorts the rotations of the block by their start positions, comparing up to n bytes for each
    // pair, which suits only small blocks. Equal rotations of a periodic block keep their order,
    // so the result is well defined.
    std::stable_sort(sa.begin(), sa.end(), [&](int a, int b) {
        for (int k = 0; k < n; ++k) {
            const std::uint8_t x = s[(a + k) % n], y = s[(b + k) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    std::vector<std::uint8_t> l(n);
    int primary = 0;
    for (int j = 0; j < n; ++j) {
        // The transform takes the byte before the start of each sorted rotation; adding n - 1
        // wraps position 0 round to the last byte. For "cb" the sorted starts are 1 and 0, which
        // gives "cb" and primary index 1.
        l[j] = s[(sa[j] + n - 1) % n];
        if (sa[j] == 0) primary = j;
    }
    return {l, primary};
}

// Move-to-front over the in-use values and zero-run coding, as the encoder
// side produces them.
std::vector<std::uint16_t> mtf_zero_run(const std::vector<std::uint8_t>& l, const std::uint8_t* in_use) {
    // Maps the byte values in use to 0, 1, 2 and so on in rising order. Entries of other values
    // stay unset, so in_use must cover every byte of l.
    std::uint8_t map[256];
    int used = 0;
    for (int v = 0; v < 256; ++v)
        if (in_use[v]) map[v] = static_cast<std::uint8_t>(used++);
    std::vector<std::uint8_t> list(used);
    for (int k = 0; k < used; ++k) list[k] = static_cast<std::uint8_t>(k);
    std::vector<std::uint16_t> out;
    std::uint32_t run = 0;
    // Writes a run length in digits that stand for 1 and 2 times a weight that doubles, lowest
    // digit first. A run of 5 gives digit 0 with the rest 2, then digit 1: 1 + 2 * 2 = 5. A run of
    // 0 writes nothing.
    auto flush = [&] {
        while (run > 0) {
            const std::uint32_t r = run - 1;
            out.push_back(static_cast<std::uint16_t>(r & 1));
            if (r < 2) break;
            run = r / 2;
        }
        run = 0;
    };
    for (std::uint8_t b : l) {
        const std::uint8_t v = map[b];
        int k = 0;
        while (list[k] != v) ++k;
        if (k == 0) { ++run; continue; }
        // The pending run has to go out before the index that ends it, or the order of the symbols
        // would be lost.
        flush();
        std::memmove(list.data() + 1, list.data(), k);
        list[0] = v;
        // Symbols 0 and 1 are the run digits, so index 1 is written as 2. Index 0 is never written
        // as such; it only lengthens the run.
        out.push_back(static_cast<std::uint16_t>(k + 1));
    }
    // A block may end within a run, which no later index would write out.
    flush();
    return out;
}

TEST(Bz2BlockDecode, WorkedExampleAndRoundTrips) {
    std::uint8_t in_use[256] = {};
    in_use['b'] = in_use['c'] = 1;
    const std::uint16_t syms[] = {1, 2};
    std::vector<std::uint32_t> work(16);
    std::uint8_t dst[16] = {};
    // The run digit 1 stands for two zeros, symbol 2 for index 1: the
    // transformed block is b b c. It is no transform output, so the inverse
    // from index 0 follows the cycle through position 0 alone.
    std::uint32_t len = 16;
    ASSERT_EQ(qelsDecodeBlock_BZ2_16u8u(syms, 2, dst, &len, 0, 2, in_use, work.data()), qelStatusOk);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(dst, dst + 3), "bbb");
    len = 16;
    ASSERT_EQ(qelsDecodeBlock_BZ2_16u8u(syms, 2, dst, &len, 2, 2, in_use, work.data()), qelStatusOk);
    EXPECT_EQ(std::string(dst, dst + 3), "ccc");

    Rng rng(21);
    for (auto kind : {qeltest::Gen::text, qeltest::Gen::random, qeltest::Gen::runs, qeltest::Gen::two_symbol}) {
        for (int n : {1, 2, 7, 300, 2000}) {
            auto block = qeltest::generate(kind, n, 3);
            auto [l, primary] = bwt(block);
            std::uint8_t used[256] = {};
            for (auto b : block) used[b] = 1;
            int dict = 0;
            for (int v = 0; v < 256; ++v) dict += used[v];
            auto s = mtf_zero_run(l, used);
            std::vector<std::uint8_t> out(n + 5, 0x5A);
            std::vector<std::uint32_t> w(n + 5);
            std::uint32_t cap = static_cast<std::uint32_t>(n + 5);
            ASSERT_EQ(qelsDecodeBlock_BZ2_16u8u(s.data(), static_cast<int>(s.size()), out.data(), &cap, primary,
                                                static_cast<std::uint32_t>(dict), used, w.data()),
                      qelStatusOk);
            ASSERT_EQ(cap, static_cast<std::uint32_t>(n));
            EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin())) << qeltest::gen_name(kind) << n;
            // The byte behind the block keeps its filler, so the decoder wrote no further than the
            // length it returned.
            EXPECT_EQ(out[n], 0x5A);
            // One byte less of capacity is an error and leaves dst alone.
            std::vector<std::uint8_t> out2(n, 0x11);
            std::uint32_t cap2 = static_cast<std::uint32_t>(n - 1);
            // The primary index must lie below the capacity that is passed in; otherwise the call
            // would fail with a size error for that reason and not for the block being too long.
            if (n > 1 && static_cast<std::uint32_t>(primary) < cap2) {
                EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(s.data(), static_cast<int>(s.size()), out2.data(), &cap2,
                                                    primary, static_cast<std::uint32_t>(dict), used, w.data()),
                          qelStatusError);
                EXPECT_TRUE(std::all_of(out2.begin(), out2.end(), [](std::uint8_t b) { return b == 0x11; }));
            }
        }
    }
}

// The block decoder as the algorithm states it: one link per byte from the
// primary index, byte values through an identity move-to-front list.
std::vector<std::uint8_t> reference_block(const std::vector<std::uint16_t>& s, const std::uint8_t* in_use,
                                          std::uint32_t primary) {
    std::vector<std::uint8_t> values;
    for (int v = 0; v < 256; ++v)
        if (in_use[v]) values.push_back(static_cast<std::uint8_t>(v));
    std::vector<std::uint8_t> list(256);
    for (int k = 0; k < 256; ++k) list[k] = static_cast<std::uint8_t>(k);
    std::vector<std::uint8_t> l;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] <= 1) {
            std::uint64_t run = 0;
            // Adds up the run digits with weights 1, 2, 4 and so on: digit 0 counts the weight
            // once and digit 1 twice. The digits 0, 1 give 1 + 4 = 5.
            for (std::uint64_t w = 1; i < s.size() && s[i] <= 1; ++i, w <<= 1) run += w * (s[i] + 1u);
            l.insert(l.end(), run, values[list[0]]);
            continue;
        }
        // Symbol 2 stands for index 1, so the list index is the symbol less one. The value then
        // moves to the front, where a following run repeats it.
        const std::uint8_t v = list[s[i] - 1];
        list.erase(list.begin() + (s[i] - 1));
        list.insert(list.begin(), v);
        l.push_back(values[v]);
        ++i;
    }
    const std::size_t n = l.size();
    std::vector<std::uint32_t> count(257), link(n);
    // Counting each value one place higher makes count[c], after the sums below, the number of
    // bytes smaller than c, which is where c begins in sorted order.
    for (auto b : l) ++count[b + 1];
    for (int c = 0; c < 256; ++c) count[c + 1] += count[c];
    // Entry j of link is the position in l of the j-th byte in sorted order, equal bytes in the
    // order they occur. Following it leads from one byte of the block to the next.
    for (std::size_t k = 0; k < n; ++k) link[count[l[k]]++] = static_cast<std::uint32_t>(k);
    std::vector<std::uint8_t> out(n);
    // The byte at the primary index is the last of the block, so the walk starts one link further.
    // For l = "cb" and primary 1 the links are 1, 0: the walk visits 0 and then 1 and gives "cb".
    std::uint32_t p = link[primary];
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = l[p];
        p = link[p];
    }
    return out;
}

// Runs the block decoder into a guarded destination and checks it against
// the reference; with capacity one short it must fail without writing.
void expect_block_like_reference(const std::vector<std::uint16_t>& s, const std::uint8_t* in_use,
                                 std::uint32_t primary, const std::string& what) {
    const auto want = reference_block(s, in_use, primary);
    const auto n = static_cast<std::uint32_t>(want.size());
    std::uint32_t dict = 0;
    for (int v = 0; v < 256; ++v) dict += in_use[v] ? 1 : 0;
    std::vector<std::uint32_t> work(n);
    // The 64 bytes behind the block are guards that catch a decoder which stores wide words past
    // the end.
    std::vector<std::uint8_t> out(n + 64, 0x5A);
    std::uint32_t cap = n;
    ASSERT_EQ(qelsDecodeBlock_BZ2_16u8u(s.data(), static_cast<int>(s.size()), out.data(), &cap,
                                        static_cast<std::int32_t>(primary), dict, in_use, work.data()),
              qelStatusOk)
        << what;
    ASSERT_EQ(cap, n) << what;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << what;
    EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](std::uint8_t b) { return b == 0x5A; })) << what;
    // With one byte less of capacity the primary index still has to be below it, or the call would
    // end in a size error instead of the error for a block that does not fit.
    if (primary + 1 < n) {
        std::fill(out.begin(), out.end(), 0x5A);
        cap = n - 1;
        EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(s.data(), static_cast<int>(s.size()), out.data(), &cap,
                                            static_cast<std::int32_t>(primary), dict, in_use, work.data()),
                  qelStatusError)
            << what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x5A; })) << what;
    }
}

// Blocks large enough for the inverse transform to walk many chains at once:
// real transforms around the size where that starts (one cycle through all
// positions, or short cycles for periodic blocks), and arbitrary symbol
// streams, whose links fall into many cycles of any length.
TEST(Bz2BlockDecode, LargeBlocksMatchTheSerialWalk) {
    for (auto kind : {qeltest::Gen::text, qeltest::Gen::random, qeltest::Gen::periodic, qeltest::Gen::runs}) {
        for (int n : {16383, 16384, 16385, 70001}) {
            const auto block = qeltest::generate(kind, n, 5);
            std::int32_t size = 0;
            ASSERT_EQ(qelsBWTFwdGetSize_8u(n, &size), qelStatusOk);
            std::vector<std::uint8_t> buf(size), l(n);
            std::int32_t primary = 0;
            // Uses the library's forward transform, as sorting whole rotations by brute force
            // would take too long at these sizes.
            ASSERT_EQ(qelsBWTFwd_8u(block.data(), l.data(), n, &primary, buf.data()), qelStatusOk);
            std::uint8_t used[256] = {};
            for (auto b : block) used[b] = 1;
            const auto s = mtf_zero_run(l, used);
            const std::string what = std::string(qeltest::gen_name(kind)) + " " + std::to_string(n);
            expect_block_like_reference(s, used, static_cast<std::uint32_t>(primary), what);
            // Ties the reference itself to the original block, so that agreement with the decoder
            // is not just two equal mistakes.
            ASSERT_EQ(reference_block(s, used, static_cast<std::uint32_t>(primary)), block) << what;
        }
    }
    Rng rng(77);
    struct Case { int dict; int symbols; };
    for (const Case c : {Case{2, 30000}, Case{7, 100000}, Case{256, 300000}}) {
        std::uint8_t used[256] = {};
        // As 97 is odd, the products differ modulo 256, so k below 256 marks dict different byte
        // values spread over the range.
        for (int k = 0; k < c.dict; ++k) used[(k * 97 + 13) % 256] = 1;
        std::vector<std::uint16_t> s(c.symbols);
        // About 30 in 100 symbols are run digits; the rest go from 2 to dict, the highest index
        // that dict values allow.
        for (auto& x : s) x = static_cast<std::uint16_t>(rng.below(100) < 30 ? rng.below(2) : 2 + rng.below(c.dict - 1));
        // The block length is known only after the runs are expanded, so the reference decodes
        // once to find it. The primary indices then cover the first, a middle and the last
        // position.
        const std::uint32_t n = static_cast<std::uint32_t>(reference_block(s, used, 0).size());
        for (std::uint32_t primary : {0u, n / 3, n - 1})
            expect_block_like_reference(s, used, primary, "dict " + std::to_string(c.dict) + " primary " +
                                                              std::to_string(primary));
    }
    // One byte value: every link points to itself, each position is a cycle.
    std::uint8_t one[256] = {};
    one['q'] = 1;
    // These digits expand to a run of 60309 equal bytes, so the primary index 12345 lies well
    // inside the block.
    const std::vector<std::uint16_t> digits = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1};
    expect_block_like_reference(digits, one, 12345, "one byte value");
}

// The longest block whose links leave the top bit free: a long run of the
// highest byte value, so that high entries link far down.
TEST(Bz2BlockDecode, BlockOfEightMebibytes) {
    std::uint8_t used[256] = {};
    used['a'] = used['b'] = used['z'] = 1;
    Rng rng(9);
    // The first symbol gives one 'z', the run n - 17 more, and the last 16 symbols one byte each,
    // which adds up to exactly n.
    const std::uint32_t n = 1u << 23, tail = 16;
    std::vector<std::uint16_t> s = {3};  // 'z' to the front
    for (std::uint64_t r = n - tail - 1; r > 0;) {  // digits of the run
        // Takes the digits off the run length, lowest first: 5 gives digit 0 and leaves 2, which
        // gives digit 1 and leaves 0.
        const std::uint64_t d = (r - 1) & 1;
        s.push_back(static_cast<std::uint16_t>(d));
        r = (r - 1 - d) / 2;
    }
    // Symbols 2 and 3 are indices 1 and 2, so each of these yields a single byte other than the
    // one before it.
    for (std::uint32_t k = 0; k < tail; ++k) s.push_back(static_cast<std::uint16_t>(2 + rng.below(2)));
    const auto want = reference_block(s, used, n / 2 + 7);
    ASSERT_EQ(want.size(), n);
    std::vector<std::uint32_t> work(n);
    std::vector<std::uint8_t> out(n);
    std::uint32_t cap = n;
    ASSERT_EQ(qelsDecodeBlock_BZ2_16u8u(s.data(), static_cast<int>(s.size()), out.data(), &cap, n / 2 + 7, 3, used,
                                        work.data()),
              qelStatusOk);
    EXPECT_EQ(cap, n);
    EXPECT_TRUE(out == want);
}

TEST(Bz2BlockDecode, Errors) {
    std::uint8_t in_use[256] = {};
    in_use['b'] = in_use['c'] = 1;
    std::vector<std::uint32_t> work(16);
    std::uint8_t dst[16];
    std::memset(dst, 0x77, sizeof dst);
    const std::uint16_t syms[] = {1, 2};
    std::uint32_t len = 16;
    struct Case { const char* name; std::uint32_t dict; std::vector<std::uint16_t> s; std::int32_t primary; std::uint32_t cap; QelStatus want; };
    // Arguments that are wrong by themselves give a size error, while a conflict with the flags or
    // the symbols gives the general error. For example, the digits 1, 1, 1 stand for 2 + 4 + 8 =
    // 14 bytes and do not fit in 5, and symbol 3 means index 2 where two values allow only 0 and
    // 1.
    const Case cases[] = {
        {"dictionary size mismatch", 3, {1, 2}, 0, 16, qelStatusError},
        {"index past the dictionary", 2, {1, 3}, 0, 16, qelStatusError},
        {"primary not below block length", 2, {1, 2}, 3, 16, qelStatusError},
        {"block longer than capacity", 2, {1, 1, 1}, 0, 5, qelStatusError},
        {"primary not below capacity", 2, {1, 2}, 16, 16, qelStatusSizeError},
        {"negative primary", 2, {1, 2}, -1, 16, qelStatusSizeError},
        {"capacity too large", 2, {1, 2}, 0, 16777216, qelStatusSizeError},
        {"dictionary too large", 257, {1, 2}, 0, 16, qelStatusSizeError},
    };
    for (const auto& c : cases) {
        len = c.cap;
        EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(c.s.data(), static_cast<int>(c.s.size()), dst, &len, c.primary, c.dict,
                                            in_use, work.data()),
                  c.want)
            << c.name;
        // The destination keeps its filler after each of these errors.
        EXPECT_EQ(dst[0], 0x77) << c.name;
    }
    // No byte value in use: run digits have nothing to repeat.
    std::uint8_t none[256] = {};
    const std::uint16_t runs[] = {0, 1, 0};
    len = 16;
    EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(runs, 3, dst, &len, 0, 0, none, work.data()), qelStatusError);
    EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(syms, 0, dst, &len, 0, 2, in_use, work.data()), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeBlock_BZ2_16u8u(syms, 2, dst, &len, 0, 2, in_use, nullptr), qelStatusNullPointer);
    std::uint32_t size = 0;
    // The size query refuses the same 16777216 that the decoder refuses as a capacity.
    EXPECT_EQ(qelsDecodeBlockGetSize_BZ2_8u(16777216u, &size), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeBlockGetSize_BZ2_8u(1000, &size), qelStatusOk);
    // The work area takes one 32-bit entry for each byte of the block.
    EXPECT_EQ(size, 4000u);
}

}  // namespace
