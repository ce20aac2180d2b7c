/*
 * Tests the LZ4 high-compression block encoder through its C interface: argument checks, exact
 * bytes of small blocks, levels, short destinations, and streams that use a prefix or an external
 * dictionary. Most tests go through `encode`, which makes one call on a `Tables` object and
 * returns status, covered length and block. The tables carry the history of a stream, so blocks
 * must be encoded in order with the same tables and a matching stream position. Results are
 * decoded by liblz4 or our own decoder, and a slow reference parser at the end must produce
 * identical bytes.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/crc32c_step.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// The vectors start with a junk value so that the init call has to clear them itself. `t` holds
// raw pointers into `hash` and `chain`, so it must be declared after them. A copied `Tables` still
// points at the vectors of its source, so code that copies one must rebuild `t` before use.
struct Tables {
    std::vector<std::uint32_t> hash = std::vector<std::uint32_t>(32768, 0xDEADBEEF);
    std::vector<std::uint32_t> chain = std::vector<std::uint32_t>(65536, 0xDEADBEEF);
    QelLz4HcTables t{hash.data(), chain.data()};
    Tables() { EXPECT_EQ(qelsEncodeLZ4HCHashTableInit_8u(&t), qelStatusOk); }
};

// Size of a block that is one literal run: a token, the n bytes, and the length bytes needed from
// 15 literals on. For n = 1000 that is 1 + 1000 + 4 = 1005; for n = 14 the last term is 254 / 255
// = 0.
std::size_t bound(std::size_t n) { return 1 + n + (n + 240) / 255; }

// `covered` is the source length as the call left it, that is, how many input bytes the block
// stands for. `block` is cut to the length the call reported.
struct Out {
    QelStatus st;
    std::int32_t covered;
    Bytes block;
};

// One call; limit < 0 selects qelsEncodeLZ4HC_8u, otherwise the dictionary
// limit form with that limit.
Out encode(Tables& tb, const std::uint8_t* src, std::int32_t index, std::int32_t n, std::int32_t level,
           const std::uint8_t* dict = nullptr, std::int32_t dict_len = 0, std::int64_t cap = -1,
           std::int32_t limit = -1) {
    // A negative cap means room for the worst case. Otherwise the buffer gets one byte more than
    // the cap passed on, so that a cap of 0 still comes with a non-null pointer and does not end
    // in the null check.
    Bytes dst(cap < 0 ? bound(static_cast<std::size_t>(n)) : static_cast<std::size_t>(cap) + 1);
    std::int32_t len = n;
    std::int32_t dl = static_cast<std::int32_t>(cap < 0 ? dst.size() : static_cast<std::size_t>(cap));
    const QelStatus st =
        limit < 0 ? qelsEncodeLZ4HC_8u(src, index, &len, dst.data(), &dl, &tb.t, dict, dict_len, level)
                  : qelsEncodeLZ4HCDictLimit_8u(src, index, &len, dst.data(), &dl, &tb.t, dict, dict_len, level, limit);
    dst.resize(static_cast<std::size_t>(std::max(dl, 0)));
    return Out{st, len, dst};
}

// Fresh tables and stream position 0: no history from an earlier call can influence the block.
Out encode_block(const Bytes& data, std::int32_t level) {
    Tables tb;
    return encode(tb, data.data(), 0, static_cast<std::int32_t>(data.size()), level);
}

// Decodes with the peer; dict may be empty.
Bytes peer_decode(const Bytes& block, std::size_t size, const Bytes& dict = {}) {
    Bytes out(size);
    const int r = dict.empty()
                      ? LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                            reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                            static_cast<int>(size))
                      : LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(block.data()),
                                                      reinterpret_cast<char*>(out.data()),
                                                      static_cast<int>(block.size()), static_cast<int>(size),
                                                      reinterpret_cast<const char*>(dict.data()),
                                                      static_cast<int>(dict.size()));
    // The peer returns a negative value on bad input. The expectation reports it, and the clamp
    // below keeps the resize valid.
    EXPECT_EQ(r, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(std::max(r, 0)));
    return out;
}

// (offset, length) of every match in a block.
std::vector<std::pair<int, int>> matches_of(const Bytes& b) {
    // Walks the sequences: the token's high nibble is the literal count and its low nibble the
    // match length minus 4, and a nibble of 15 is continued by bytes up to the first one below
    // 255. For 0x15 'a' 0x01 0x00 it skips one literal, reads offset 1 and records (1, 9).
    std::vector<std::pair<int, int>> v;
    std::size_t i = 0;
    while (i < b.size()) {
        const unsigned tok = b[i++];
        std::size_t l = tok >> 4;
        if (l == 15)
            for (unsigned x = 255; x == 255;) l += (x = b[i++]);
        i += l;
        // The last sequence has literals only, so the block ends here without an offset.
        if (i >= b.size()) break;
        const int off = b[i] | (b[i + 1] << 8);
        i += 2;
        std::size_t ml = (tok & 15) + 4;
        if ((tok & 15) == 15)
            for (unsigned x = 255; x == 255;) ml += (x = b[i++]);
        v.push_back({off, static_cast<int>(ml)});
    }
    return v;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Lz4HcApi, SizesAndInit) {
    std::int32_t h = 0, c = 0;
    EXPECT_EQ(qelsEncodeLZ4HCHashTableGetSize_8u(nullptr, &c), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeLZ4HCHashTableGetSize_8u(&h, nullptr), qelStatusNullPointer);
    ASSERT_EQ(qelsEncodeLZ4HCHashTableGetSize_8u(&h, &c), qelStatusOk);
    // The sizes are in bytes: 32768 and 65536 entries of four bytes each.
    EXPECT_EQ(h, 131072);
    EXPECT_EQ(c, 262144);

    EXPECT_EQ(qelsEncodeLZ4HCHashTableInit_8u(nullptr), qelStatusNullPointer);
    // One element more than each table needs; the extra 7 at the end must survive, or the init
    // call wrote too far.
    std::vector<std::uint32_t> hash(32769, 7), chain(65537, 7);
    QelLz4HcTables t{nullptr, chain.data()};
    EXPECT_EQ(qelsEncodeLZ4HCHashTableInit_8u(&t), qelStatusNullPointer);
    // The missing hash table is reported before the chain table is touched.
    EXPECT_EQ(chain[0], 7u);
    // A missing chain table is reported after the hash table was cleared.
    t = {hash.data(), nullptr};
    EXPECT_EQ(qelsEncodeLZ4HCHashTableInit_8u(&t), qelStatusNullPointer);
    EXPECT_EQ(std::count(hash.begin(), hash.end() - 1, 0u), 32768);
    EXPECT_EQ(hash[32768], 7u);
    t = {hash.data(), chain.data()};
    EXPECT_EQ(qelsEncodeLZ4HCHashTableInit_8u(&t), qelStatusOk);
    EXPECT_EQ(std::count(chain.begin(), chain.end() - 1, 0u), 65536);
    EXPECT_EQ(chain[65536], 7u);
}

TEST(Lz4HcApi, ChecksInOrder) {
    Tables tb;
    std::uint8_t src[64] = {}, dst[128];
    std::int32_t n = 64, cap = 128, zero = 0;
    // Valid hash table, missing chain table: the struct itself is not null, so the pointers inside
    // it have to be checked too.
    QelLz4HcTables half{tb.hash.data(), nullptr};
    // One argument set for both entry points; `hc` and `limit` are the statuses expected from the
    // plain and the dictionary-limit call. Several rows carry two errors at once, and the status
    // shows which check runs first: length 0 with index -1 must give the size error.
    struct Case {
        const char* name;
        QelStatus hc, limit;
        const std::uint8_t* s;
        std::int32_t idx;
        std::int32_t* len;
        std::uint8_t* d;
        std::int32_t* dl;
        QelLz4HcTables* t;
        const std::uint8_t* dict;
        std::int32_t dict_len;
    };
    const Case cases[] = {
        // A negative dictionary length comes before every pointer check.
        {"dict len -1", qelStatusSizeError, qelStatusSizeError, nullptr, 0, &n, dst, &cap, &tb.t, src, -1},
        // Without a dictionary the length is not looked at.
        {"no dict, len -1", qelStatusNullPointer, qelStatusNullPointer, nullptr, 0, &n, dst, &cap, &tb.t, nullptr, -1},
        {"null src", qelStatusNullPointer, qelStatusNullPointer, nullptr, 0, &n, dst, &cap, &tb.t, nullptr, 0},
        {"null len", qelStatusNullPointer, qelStatusNullPointer, src, 0, nullptr, dst, &cap, &tb.t, nullptr, 0},
        {"null dst", qelStatusNullPointer, qelStatusNullPointer, src, 0, &n, nullptr, &cap, &tb.t, nullptr, 0},
        {"null cap", qelStatusNullPointer, qelStatusNullPointer, src, 0, &n, dst, nullptr, &tb.t, nullptr, 0},
        {"null tables", qelStatusNullPointer, qelStatusNullPointer, src, 0, &n, dst, &cap, nullptr, nullptr, 0},
        {"null chain", qelStatusNullPointer, qelStatusNullPointer, src, 0, &n, dst, &cap, &half, nullptr, 0},
        {"n 0 before index", qelStatusSizeError, qelStatusSizeError, src, -1, &zero, dst, &cap, &tb.t, nullptr, 0},
        {"index -1", qelStatusBadArgument, qelStatusBadArgument, src, -1, &n, dst, &cap, &tb.t, nullptr, 0},
        {"index -1, external", qelStatusBadArgument, qelStatusBadArgument, src, -1, &n, dst, &cap, &tb.t, dst, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for each case, so the check on the first byte below shows that a rejected call
        // wrote nothing there. `n` and `cap` must keep their values as well.
        std::memset(dst, 0xAB, sizeof dst);
        EXPECT_EQ(qelsEncodeLZ4HC_8u(c.s, c.idx, c.len, c.d, c.dl, c.t, c.dict, c.dict_len, 9), c.hc);
        EXPECT_EQ(qelsEncodeLZ4HCDictLimit_8u(c.s, c.idx, c.len, c.d, c.dl, c.t, c.dict, c.dict_len, 9, 0), c.limit);
        EXPECT_EQ(n, 64);
        EXPECT_EQ(cap, 128);
        EXPECT_EQ(dst[0], 0xAB);
    }
}

TEST(Lz4HcEncode, ExactSmallBlocks) {
    // 14 bytes: one literal run.
    const Bytes text14 = bytes_of("abcabcabcabcab");
    // 0xE0 is 14 literals in the high nibble. In the model below a search needs p < index + n - 13
    // with p starting at index + 1; here that is 1 < 1, so no position is searched.
    Bytes want14 = {0xE0};
    want14.insert(want14.end(), text14.begin(), text14.end());
    EXPECT_EQ(encode_block(text14, 9).block, want14);

    // 15 equal bytes at stream position 1: literal, match (offset 1, 9
    // bytes, found through the chain), five final literals. At position 0
    // the only candidate would be position 0, which is never used.
    const Bytes a15(15, 'a');
    Tables tb;
    const Out o = encode(tb, a15.data(), 1, 15, 9);
    EXPECT_EQ(o.st, qelStatusOk);
    EXPECT_EQ(o.covered, 15);
    // 0x15 stands for one literal and a match of 5 + 4 = 9 bytes, 0x50 for the five closing
    // literals: 1 + 9 + 5 = 15. The match ends there because it may not enter the last five bytes.
    EXPECT_EQ(o.block, (Bytes{0x15, 'a', 0x01, 0x00, 0x50, 'a', 'a', 'a', 'a', 'a'}));
    // 15 literals fill the nibble, so a length byte must follow even though it adds 0.
    Bytes lit15 = {0xF0, 0x00};
    lit15.insert(lit15.end(), a15.begin(), a15.end());
    EXPECT_EQ(encode_block(a15, 9).block, lit15);
}

TEST(Lz4HcEncode, EqualLengthsTakeTheMostRecent) {
    const Bytes data = bytes_of("0ABCDEFGxABCDEFGyABCDEFGz0123456789klmnopqrstuv");
    const Out o = encode_block(data, 9);
    // The copy at position 17 could use position 9 or position 1, both for 7 bytes. The expected
    // offset 8 means the nearer one wins, so a longer search must replace its best match on a
    // strictly greater length only.
    EXPECT_EQ(matches_of(o.block), (std::vector<std::pair<int, int>>{{8, 7}, {8, 7}}));
    EXPECT_EQ(peer_decode(o.block, data.size()), data);
}

TEST(Lz4HcEncode, LevelMapping) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 200000, 3);
    const Bytes l9 = encode_block(data, 9).block;
    // Level 0 and levels above 9 behave as 9, and negative levels as 1.
    EXPECT_EQ(encode_block(data, 0).block, l9);
    EXPECT_EQ(encode_block(data, 12).block, l9);
    const Bytes l1 = encode_block(data, 1).block;
    EXPECT_EQ(encode_block(data, -3).block, l1);
    EXPECT_NE(l1, l9);
    EXPECT_LT(l9.size(), l1.size());
    // The dictionary-limit form with limit 0 is the same encoder.
    Tables tb;
    EXPECT_EQ(encode(tb, data.data(), 0, static_cast<std::int32_t>(data.size()), 9, nullptr, 0, -1, 0).block, l9);
}

TEST(Lz4HcEncode, LimitAboveEveryCandidateGivesLiterals) {
    const Bytes data = qeltest::generate(qeltest::Gen::zeros, 1000);
    Tables tb;
    // No position in the block reaches 5000, so every candidate is refused and the result is one
    // literal run of exactly the bound, 1005 bytes.
    const Out o = encode(tb, data.data(), 0, 1000, 9, nullptr, 0, -1, 5000);
    EXPECT_EQ(o.st, qelStatusOk);
    EXPECT_EQ(o.block.size(), bound(1000));
    // Limit 500: matches start only after position 500.
    Tables tb2;
    const Out p = encode(tb2, data.data(), 0, 1000, 9, nullptr, 0, -1, 500);
    EXPECT_EQ(peer_decode(p.block, 1000), data);
    // The first match comes after more than 15 literals, so the nibble must be at its maximum.
    EXPECT_GE(p.block[0] >> 4, 15);
}

TEST(Lz4HcInterop, OneBlockDecodesWithThePeer) {
    auto inputs = qeltest::generated_set(100000, 5);
    for (auto& f : qeltest::real_files(1 << 20)) inputs.push_back(std::move(f));
    // Sizes on both sides of the shortest block that can hold a match, and around the 65536
    // entries of the chain table.
    for (std::size_t n : {1, 13, 14, 15, 16, 20, 31, 64, 300, 65535, 65536, 70000})
        inputs.push_back({"text-" + std::to_string(n), qeltest::generate(qeltest::Gen::text, n, 9)});
    for (const auto& in : inputs) {
        // The encoder rejects length 0 with a size error, as the argument test shows.
        if (in.data.empty()) continue;
        for (int level : {1, 4, 9}) {
            SCOPED_TRACE(in.name + " level " + std::to_string(level));
            const Out o = encode_block(in.data, level);
            ASSERT_EQ(o.st, qelStatusOk);
            ASSERT_EQ(o.covered, static_cast<std::int32_t>(in.data.size()));
            ASSERT_LE(o.block.size(), bound(in.data.size()));
            ASSERT_EQ(peer_decode(o.block, in.data.size()), in.data);
            // The offset limit is one below the 65535 that the format could express.
            for (auto [off, len] : matches_of(o.block)) ASSERT_TRUE(off >= 1 && off <= 65534 && len >= 4);
        }
    }
}

TEST(Lz4HcInterop, PartialOutputsArePrefixes) {
    // For every capacity the output is the full block's first whole
    // sequences; with the rest of the block appended as a final literal run it
    // decodes to the block.
    for (const auto& in : {qeltest::generate(qeltest::Gen::text, 3000, 2), qeltest::generate(qeltest::Gen::runs, 3000, 4)}) {
        const Out full = encode_block(in, 9);
        // Runs one past the full size, so that both an exact fit and spare room must give the
        // complete block.
        for (std::int64_t cap = 0; cap <= static_cast<std::int64_t>(full.block.size()) + 1; ++cap) {
            SCOPED_TRACE(cap);
            for (int form = 0; form < 2; ++form) {
                // New tables on each pass, because a call records positions in them and would
                // change the next result.
                Tables tb;
                const Out o = encode(tb, in.data(), 0, static_cast<std::int32_t>(in.size()), 9, nullptr, 0, cap,
                                     form ? 0 : -1);
                if (cap >= static_cast<std::int64_t>(full.block.size())) {
                    ASSERT_EQ(o.st, qelStatusOk);
                    ASSERT_EQ(o.block, full.block);
                    continue;
                }
                // The two entry points differ in how they report a full destination; the bytes and
                // the covered length follow the same rules.
                ASSERT_EQ(o.st, form ? qelStatusDstLimitReached : qelStatusDstSizeShort);
                ASSERT_TRUE(std::equal(o.block.begin(), o.block.end(), full.block.begin()));
                Bytes whole = o.block;
                // `r` bytes were not covered and become the closing literals. For r = 300 the code
                // writes 0xF0, then 255 and 30, since 15 + 255 + 30 = 300.
                const std::size_t r = in.size() - static_cast<std::size_t>(o.covered);
                if (r < 15) {
                    whole.push_back(static_cast<std::uint8_t>(r << 4));
                } else {
                    whole.push_back(0xF0);
                    std::size_t v = r - 15;
                    for (; v >= 255; v -= 255) whole.push_back(255);
                    whole.push_back(static_cast<std::uint8_t>(v));
                }
                whole.insert(whole.end(), in.begin() + o.covered, in.end());
                ASSERT_EQ(peer_decode(whole, in.size()), in);
            }
        }
    }
    // Continuing with the rest of the block on the same tables: the partial
    // output followed by the continuation's is one block for the whole.
    {
        const Bytes in = qeltest::generate(qeltest::Gen::text, 20000, 6);
        for (std::int64_t cap : {40, 700, 3000}) {
            SCOPED_TRACE(cap);
            Tables tb;
            const Out first = encode(tb, in.data(), 0, 20000, 9, nullptr, 0, cap);
            ASSERT_EQ(first.st, qelStatusDstSizeShort);
            // The source pointer and the stream position both move on by the covered length, so
            // the table entries still name the right bytes just before the new start. The first
            // part holds no closing literals, which is why the two outputs can simply be joined.
            const Out rest = encode(tb, in.data() + first.covered, first.covered, 20000 - first.covered, 9);
            ASSERT_EQ(rest.st, qelStatusOk);
            Bytes whole = first.block;
            whole.insert(whole.end(), rest.block.begin(), rest.block.end());
            ASSERT_EQ(peer_decode(whole, in.size()), in);
        }
    }
    // Too small for the first sequence.
    const Bytes z = qeltest::generate(qeltest::Gen::zeros, 100);
    Tables tb;
    // The first sequence needs a token, at least one literal and two offset bytes, which is more
    // than 3. The call must then cover nothing, not write part of a sequence.
    const Out o = encode(tb, z.data(), 0, 100, 9, nullptr, 0, 3);
    EXPECT_EQ(o.st, qelStatusDstSizeShort);
    EXPECT_EQ(o.covered, 0);
    EXPECT_TRUE(o.block.empty());
}

// A stream of blocks of `block` bytes in one buffer (prefix mode), in
// separate buffers with the previous block as external dictionary, and in
// separate buffers with all earlier data as dictionary at stream position 0.
struct StreamOut {
    // One list for each way of passing the history, with one block per entry. `limit_all` uses the
    // same data as `ext_all` but goes through the limit form with limit 1.
    std::vector<Bytes> prefix, ext_prev, ext_all, limit_all;
};

StreamOut encode_stream(const Bytes& data, std::size_t block, int level) {
    StreamOut s;
    // Separate tables for the four variants, each of which must build up its own history from
    // block to block.
    Tables t1, t2, t3, t4;
    for (std::size_t pos = 0; pos < data.size(); pos += block) {
        const auto n = static_cast<std::int32_t>(std::min(block, data.size() - pos));
        const auto idx = static_cast<std::int32_t>(pos);
        Out o = encode(t1, data.data() + pos, idx, n, level);
        EXPECT_EQ(o.st, qelStatusOk);
        s.prefix.push_back(o.block);

        // A copy in its own buffer: the stream's earlier bytes do not lie in front of it, so
        // history can come from the dictionary alone.
        const Bytes own(data.begin() + pos, data.begin() + pos + n);
        const std::size_t prev = pos >= block ? pos - block : 0;
        const Bytes dict_prev(data.begin() + prev, data.begin() + pos);
        // At the first block there is no earlier data, and null is passed to say there is no
        // dictionary.
        o = encode(t2, own.data(), idx, n, level, dict_prev.empty() ? nullptr : dict_prev.data(),
                   static_cast<std::int32_t>(dict_prev.size()));
        EXPECT_EQ(o.st, qelStatusOk);
        s.ext_prev.push_back(o.block);

        const Bytes dict_all(data.begin(), data.begin() + pos);
        o = encode(t3, own.data(), idx, n, level, dict_all.empty() ? nullptr : dict_all.data(),
                   static_cast<std::int32_t>(dict_all.size()));
        EXPECT_EQ(o.st, qelStatusOk);
        s.ext_all.push_back(o.block);

        // The dictionary is as long as the stream position, so byte i of it is stream position i.
        // Limit 1 excludes just position 0, which is not used as a match source anyway, so the
        // output must not change.
        o = encode(t4, own.data(), idx, n, level, dict_all.empty() ? nullptr : dict_all.data(),
                   static_cast<std::int32_t>(dict_all.size()), -1, 1);
        EXPECT_EQ(o.st, qelStatusOk);
        s.limit_all.push_back(o.block);
    }
    return s;
}

TEST(Lz4HcInterop, StreamsOfBlocks) {
    auto inputs = qeltest::generated_set(300000, 8);
    for (auto& f : qeltest::real_files(600000)) inputs.push_back(std::move(f));
    for (const auto& in : inputs) {
        if (in.data.size() < 1000) continue;
        // 65536 is the length of the chain table, so those blocks all start at slot 0; with 10000
        // the starts move through the table and matches reach over several blocks.
        for (std::size_t block : {std::size_t{65536}, std::size_t{10000}}) {
            SCOPED_TRACE(in.name + " block " + std::to_string(block));
            const StreamOut s = encode_stream(in.data, block, 9);
            // All earlier data as a dictionary is the prefix, however placed.
            EXPECT_EQ(s.ext_all, s.prefix);
            EXPECT_EQ(s.limit_all, s.prefix);
            for (std::size_t k = 0; k < s.prefix.size(); ++k) {
                const std::size_t pos = k * block;
                const std::size_t n = std::min(block, in.data.size() - pos);
                const Bytes want(in.data.begin() + pos, in.data.begin() + pos + n);
                // Offsets stop at 65534, so the last 65536 bytes are all the history the peer can
                // need.
                const std::size_t from = pos > 65536 ? pos - 65536 : 0;
                const Bytes window(in.data.begin() + from, in.data.begin() + pos);
                ASSERT_EQ(peer_decode(s.prefix[k], n, window), want) << k;
                // The peer gets the previous block alone here, so a reference to anything older
                // would fail to decode. These blocks are not compared with the prefix ones, which
                // may use older data.
                const Bytes prev(in.data.begin() + (pos >= block ? pos - block : 0), in.data.begin() + pos);
                ASSERT_EQ(peer_decode(s.ext_prev[k], n, prev), want) << k;
            }
        }
    }
}

TEST(Lz4HcInterop, DictionaryShorterThanTheHistory) {
    // The tables remember the whole stream, the dictionary holds only its
    // last 5000 bytes: older candidates must not be used.
    const Bytes data = qeltest::generate(qeltest::Gen::text, 120000, 12);
    Tables tb;
    // Run for its effect on the tables alone: they now know positions of the first 60000 bytes.
    encode(tb, data.data(), 0, 60000, 9);
    const Bytes dict(data.begin() + 55000, data.begin() + 60000);
    const Bytes own(data.begin() + 60000, data.end());
    for (int form = 0; form < 2; ++form) {
        // Both forms must start from the same history, so each gets a copy. The copied `t` still
        // points into `tb` and is redirected on the next line.
        Tables t2 = tb;
        t2.t = {t2.hash.data(), t2.chain.data()};
        const Out o = encode(t2, own.data(), 60000, 60000, 9, dict.data(), 5000, -1, form ? 0 : -1);
        ASSERT_EQ(o.st, qelStatusOk);
        EXPECT_EQ(peer_decode(o.block, own.size(), dict), own);
    }
}

// Decodes with our external-dictionary decoder: dictionary at positions
// 0..dict_len-1, buffer bytes above, output from index; the buffer below the
// index holds `fill` bytes that no match may read.
Bytes ext_decode(const Bytes& block, const Bytes& dict, std::int32_t index, std::size_t n, std::uint8_t fill) {
    // Filling the part below the index makes a wrong read visible: it would put `fill` bytes into
    // the output. The length returned comes from `cap`, so a short decode fails the caller's
    // comparison.
    Bytes buf(static_cast<std::size_t>(index) + n, fill);
    std::int32_t src_len = static_cast<std::int32_t>(block.size());
    std::int32_t cap = static_cast<std::int32_t>(n);
    EXPECT_EQ(qelsDecodeLZ4Dict_8u(block.data(), &src_len, buf.data(), index, &cap, dict.data(),
                                   static_cast<std::int32_t>(dict.size())),
              qelStatusOk);
    return Bytes(buf.begin() + index, buf.begin() + index + cap);
}

TEST(Lz4HcInterop, DictionaryPlacements) {
    const Bytes a = qeltest::generate(qeltest::Gen::text, 3000, 31);
    const Bytes b = qeltest::generate(qeltest::Gen::text, 3000, 31);  // the same text: many matches into a
    // Tables that have already seen `a` as positions 0 to 2999, so that a block at index 3000
    // finds its candidates there.
    auto fresh = [&] {
        Tables tb;
        encode(tb, a.data(), 0, 3000, 9);
        return tb;
    };
    {
        // Default placement with a dictionary longer than the stream so far:
        // its first 2000 bytes lie before stream position 0.
        Bytes dict = qeltest::generate(qeltest::Gen::random, 2000, 32);
        // 2000 random bytes plus the 3000 of `a`, ending at the block start: `a` lands on
        // positions 0 to 2999 and the random part on -2000 to -1.
        dict.insert(dict.end(), a.begin(), a.end());
        Tables tb = fresh();
        // Points the struct at the vectors of this object, whichever way it was returned from the
        // lambda.
        tb.t = {tb.hash.data(), tb.chain.data()};
        const Out o = encode(tb, b.data(), 3000, 3000, 9, dict.data(), 5000);
        ASSERT_EQ(o.st, qelStatusOk);
        // Correct decoding alone would also pass with plain literals; the size shows that the
        // dictionary was really used.
        EXPECT_LT(o.block.size(), 1000u);
        EXPECT_EQ(peer_decode(o.block, 3000, dict), b);
    }
    {
        // Limit form, dictionary at position 0 ending before the block: the
        // tables still hold positions between its end and the block, which
        // have no bytes and must never be referenced.
        const Bytes dict(a.begin(), a.begin() + 1000);
        // The dictionary covers positions 0 to 999 and the block starts at 3000, while the tables
        // also name 1000 to 2999.
        Tables tb = fresh();
        tb.t = {tb.hash.data(), tb.chain.data()};
        const Out o = encode(tb, b.data(), 3000, 3000, 9, dict.data(), 1000, -1, 1);
        ASSERT_EQ(o.st, qelStatusOk);
        EXPECT_EQ(ext_decode(o.block, dict, 3000, 3000, 0x00), b);
        // The second fill value catches a read from the gap that happened to give the right byte
        // with the first.
        EXPECT_EQ(ext_decode(o.block, dict, 3000, 3000, 0xFF), b);
    }
    {
        // Limit form, dictionary reaching past the block start: positions
        // from the block start to the dictionary end are both, so neither is
        // referenced.
        Bytes dict(a.begin(), a.end());
        // The dictionary now covers 0 to 4999 and the block 3000 to 5999. In the shared range the
        // dictionary has 'x' where the block has text, so taking one for the other gives wrong
        // output.
        dict.insert(dict.end(), 2000, 'x');
        Tables tb = fresh();
        tb.t = {tb.hash.data(), tb.chain.data()};
        const Out o = encode(tb, b.data(), 3000, 3000, 9, dict.data(), 5000, -1, 1);
        ASSERT_EQ(o.st, qelStatusOk);
        EXPECT_EQ(ext_decode(o.block, dict, 3000, 3000, 0x00), b);
    }
}

TEST(Lz4HcInterop, OurDecoderAgrees) {
    for (const auto& in : qeltest::generated_set(70000, 21)) {
        SCOPED_TRACE(in.name);
        const Out o = encode_block(in.data, 9);
        Bytes back(in.data.size());
        // Passed as the room available; `back` has the exact size, so a block that decodes to more
        // cannot fit.
        std::int32_t cap = static_cast<std::int32_t>(back.size());
        ASSERT_EQ(qelsDecodeLZ4_8u(o.block.data(), static_cast<std::int32_t>(o.block.size()), back.data(), &cap),
                  qelStatusOk);
        EXPECT_EQ(back, in.data);
    }
}

}  // namespace

// A plain model of the parse over one stream buffer (prefix mode): byte by
// byte comparisons, no early rejections. The encoder's faster searches must
// give the same bytes.
namespace model {

// A match: `len` bytes at `start` equal those at the earlier position `ref`. `skip` drops bytes
// from the front and moves both positions, so offset and end stay the same: {100, 60, 20} after
// skip(5) is {105, 65, 15}, still with offset 40 and end 120.
struct M {
    std::int64_t start, ref, len;
    std::int64_t end() const { return start + len; }
    void skip(std::int64_t k) { start += k, ref += k, len -= k; }
};

// Parses one block, the `n` bytes at `index`, but `s` is the whole stream, so matches can reach
// into earlier blocks. The tables are references owned by the caller and keep their content from
// one block to the next.
struct Parser {
    const Bytes& s;
    // `low` is the smallest position allowed as a match source; `counter` is the next position to
    // enter into the tables.
    std::int64_t index, n, low, counter;
    int attempts;
    std::vector<std::uint32_t>& hash;
    std::vector<std::uint32_t>& chain;
    Bytes out;
    // First byte not yet written out; the literals of the next sequence start here.
    std::int64_t anchor;

    // Hashes four bytes, read as a little-endian word, with one CRC32C step and keeps 15 bits, one
    // of 32768 slots. The encoder must pick the same slots, or the chains and thus the matches
    // would differ.
    std::uint32_t h4(std::int64_t q) const {
        const std::uint32_t w = s[q] | (s[q + 1] << 8) | (s[q + 2] << 16) | (static_cast<std::uint32_t>(s[q + 3]) << 24);
        return qel::core::crc32c_step_portable(0, w) & 32767;
    }
    // Enters all positions from `counter` up to q. A position already entered gives false, and the
    // searches then report no match.
    bool insert(std::int64_t q) {
        if (counter > q) return false;
        for (std::int64_t x = counter; x <= q; ++x) {
            // The older position is saved in the chain before the hash slot is overwritten; in the
            // other order x would link to itself.
            chain[x % 65536] = hash[h4(x)];
            hash[h4(x)] = static_cast<std::uint32_t>(x);
        }
        counter = q + 1;
        return true;
    }
    // Chain slots are reused every 65536 positions, so a link can be stale. The walk ends at the
    // first link that is too low, not before p, or too far back. With `low` at least 1 this also
    // stops at the zeros of a cleared table.
    bool usable(std::int64_t c, std::int64_t p) const { return c >= low && c < p && p - c <= 65534; }
    // Stops five bytes before the block end, so those stay literals.
    std::int64_t fwd(std::int64_t p, std::int64_t c) const {
        std::int64_t k = 0;
        while (p + k < index + n - 5 && s[p + k] == s[c + k]) ++k;
        return k;
    }
    bool longest(std::int64_t p, M& m) {
        if (!insert(p)) return false;
        // Starting at 3 accepts matches from 4 bytes, the shortest the format can express. The
        // slot of p holds the previous position with the same hash, so the walk goes from near to
        // far, and the strict comparison keeps the nearer of equals.
        std::int64_t best = 3, bc = 0, c = chain[p % 65536];
        for (int k = 0; k < attempts && usable(c, p); ++k, c = chain[c % 65536]) {
            const std::int64_t len = fwd(p, c);
            if (len > best) best = len, bc = c;
        }
        m = {p, bc, best};
        return best >= 4;
    }
    // Looks for a match through s0 that is longer in total than `cur`, also growing it backwards,
    // but not before `b` and with its source not below `low`. With s0 = 50, c = 20, 10 equal bytes
    // ahead and 3 behind, the result is {47, 17, 13}.
    bool wider(std::int64_t s0, std::int64_t b, std::int64_t cur, M& m) {
        if (!insert(s0)) return false;
        std::int64_t best = cur, c = chain[s0 % 65536];
        bool found = false;
        for (int k = 0; k < attempts && usable(c, s0); ++k, c = chain[c % 65536]) {
            const std::int64_t f = fwd(s0, c);
            std::int64_t back = 0;
            while (s0 - 1 - back >= b && c - 1 - back >= low && s[s0 - 1 - back] == s[c - 1 - back]) ++back;
            if (back + f > best) best = back + f, m = {s0 - back, c - back, best}, found = true;
        }
        return found;
    }
    // Expects v >= 15 and writes the part that does not fit in the nibble. The closing byte below
    // 255 is required even when it is 0: 15 gives 0, 270 gives 255 and 0.
    void len_bytes(std::int64_t v) {
        for (v -= 15; v >= 255; v -= 255) out.push_back(255);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    // Writes the literals since `anchor` and then the match. With anchor 1 and the match {2, 1, 9}
    // that is 0x15, one literal, 0x01, 0x00, and the anchor moves to 11.
    void emit(const M& m) {
        const std::int64_t l = m.start - anchor, ml = m.len - 4;
        out.push_back(static_cast<std::uint8_t>((std::min<std::int64_t>(l, 15) << 4) | std::min<std::int64_t>(ml, 15)));
        if (l >= 15) len_bytes(l);
        out.insert(out.end(), s.begin() + anchor, s.begin() + m.start);
        out.push_back(static_cast<std::uint8_t>(m.start - m.ref));
        out.push_back(static_cast<std::uint8_t>((m.start - m.ref) >> 8));
        if (ml >= 15) len_bytes(ml);
        anchor = m.end();
    }
    void run() {
        // No search starts within the last 13 bytes. Searching begins at index + 1, so the first
        // byte of a block is a literal.
        const std::int64_t e13 = index + n - 13;
        anchor = index;
        std::int64_t p = index + 1;
        while (p < e13) {
            M m1{}, m2{}, m3{};
            if (!longest(p, m1)) {
                ++p;
                continue;
            }
            // Remembers the first match found here, in case a wider one that replaces it leaves
            // too little room before the next.
            M saved = m1;
        search2:
            // Before m1 is written, a longer match is sought through a point two bytes before its
            // end. Without one, m1 goes out as it is and parsing resumes behind it.
            if (m1.end() >= e13 || !wider(m1.end() - 2, m1.start, m1.len, m2)) {
                emit(m1);
                p = anchor;
                continue;
            }
            // m1 was replaced by a later start, but m2 begins so soon that the remembered match
            // does better. With saved at 100 for 6 bytes, m1 at 102 and m2 at 107, 107 < 102 + 6
            // holds and the first match returns.
            if (saved.start < m1.start && m2.start < m1.start + saved.len) m1 = saved;
            // Fewer than 3 bytes would be left for m1, so it is dropped and the search repeats
            // from the longer match.
            if (m2.start - m1.start < 3) {
                m1 = m2;
                goto search2;
            }
        search3:
            // 18 is the longest match whose length fits in the token without an extra byte. m1 is
            // aimed at up to 18 bytes, provided m2 keeps at least 4. For m1 at 100 with 30 bytes
            // and m2 at 110 with 11, 118 > 117, so k = 10 + 11 - 4 = 17, and m2 becomes 4 bytes at
            // 117.
            if (m2.start - m1.start < 18) {
                std::int64_t k = std::min<std::int64_t>(m1.len, 18);
                if (m1.start + k > m2.end() - 4) k = (m2.start - m1.start) + m2.len - 4;
                if (k - (m2.start - m1.start) > 0) m2.skip(k - (m2.start - m1.start));
            }
            // No longer third match: m1 is cut where m2 begins, so that they do not overlap, and
            // both are written.
            if (m2.end() >= e13 || !wider(m2.end() - 3, m2.start, m2.len, m3)) {
                if (m2.start < m1.end()) m1.len = m2.start - m1.start;
                emit(m1);
                emit(m2);
                p = anchor;
                continue;
            }
            // m3 begins inside m1, so nothing is left for m2 between them; m3 takes its place.
            if (m3.start < m1.end()) {
                m2 = m3;
                goto search3;
            }
            // At most 2 bytes lie between m1 and m3, too few for a match. m1 is final and m3
            // becomes the new first match, with the rest of m2 as the one to fall back on, unless
            // that rest is under 4 bytes.
            if (m3.start < m1.end() + 3) {
                if (m2.start < m1.end()) {
                    m2.skip(m1.end() - m2.start);
                    if (m2.len < 4) m2 = m3;
                }
                emit(m1);
                m1 = m3;
                saved = m2;
                goto search2;
            }
            // m3 is far enough away that m1 can be written now. The border with m2 is settled
            // first: by the 18-byte rule if m2 starts less than 15 bytes after m1, otherwise by
            // cutting m1 at the start of m2.
            if (m2.start < m1.end()) {
                if (m2.start - m1.start < 15) {
                    std::int64_t k = std::min<std::int64_t>(m1.len, 18);
                    if (m1.start + k > m2.end() - 4) k = (m2.start - m1.start) + m2.len - 4;
                    m1.len = k;
                    if (m1.end() - m2.start > 0) m2.skip(m1.end() - m2.start);
                } else {
                    m1.len = m2.start - m1.start;
                }
            }
            emit(m1);
            // The window moves on by one match. m2 and m3 already form a pair, so the loop goes on
            // with the search for a new third match.
            m1 = m2;
            m2 = m3;
            goto search3;
        }
        // A block ends with literals only. When a match came before, at least five bytes are left,
        // since `fwd` stops short of them.
        const std::int64_t r = index + n - anchor;
        out.push_back(static_cast<std::uint8_t>(std::min<std::int64_t>(r, 15) << 4));
        if (r >= 15) len_bytes(r);
        out.insert(out.end(), s.begin() + anchor, s.begin() + index + n);
    }
};

}  // namespace model

TEST(Lz4HcEncode, MatchesThePlainModel) {
    std::vector<qeltest::NamedData> inputs;
    for (auto g : {qeltest::Gen::text, qeltest::Gen::runs, qeltest::Gen::sparse, qeltest::Gen::two_symbol})
        inputs.push_back({qeltest::gen_name(g), qeltest::generate(g, 90000, 17)});
    for (auto& f : qeltest::real_files(150000)) inputs.push_back(std::move(f));
    for (const auto& in : inputs) {
        for (int level : {1, 4, 9}) {
            SCOPED_TRACE(in.name + " level " + std::to_string(level));
            // A stream of blocks of 30000 bytes; the limit form with limit
            // 20000 for the later blocks.
            for (std::int32_t limit : {0, 20000}) {
                Tables tb;
                // Zeroed like initialised tables, and kept outside the block loop because later
                // blocks search the history of earlier ones.
                std::vector<std::uint32_t> mh(32768, 0), mc(65536, 0);
                for (std::size_t pos = 0; pos < in.data.size(); pos += 30000) {
                    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(30000, in.data.size() - pos));
                    // A new parser per block on shared tables. `low` is at least 1 since position
                    // 0 is not used as a source, and levels 1, 4 and 9 try at most 1, 8 and 256
                    // candidates. `counter` starts at the block, so end positions that the
                    // previous block did not search stay out of the tables; the encoder must leave
                    // the same gap.
                    model::Parser mp{in.data, static_cast<std::int64_t>(pos), n, std::max(1, limit),
                                     static_cast<std::int64_t>(pos), 1 << (level - 1), mh, mc, {}, 0};
                    mp.run();
                    // The source pointer stays inside the stream buffer, so earlier blocks serve
                    // as prefix. Both limits are non-negative, so `encode` picks the
                    // dictionary-limit form each time.
                    const Out o = encode(tb, in.data.data() + pos, static_cast<std::int32_t>(pos),
                                         static_cast<std::int32_t>(n), level, nullptr, 0, -1, limit);
                    ASSERT_EQ(o.block, mp.out) << "block at " << pos;
                }
            }
        }
    }
}
