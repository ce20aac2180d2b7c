// The Deflate encoding front end: every stream decodes with zlib and with
// libdeflate, at every level and container, with dictionaries and in many
// feed calls; feeding in pieces gives the same bytes as one shot.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>

#include "common/huge_block.h"
#include "deflate/deflate_encoder.h"
#include "deflate/huffman_codes.h"
#include "inflate/inflate_stream.h"
#include "test_util.h"

using namespace qeltest;
using qelfmt::deflate::Container;

namespace {

// zlib: windowBits -15 raw, 15 zlib, 31 gzip.
bool zlib_decode(Container c, const Bytes& in, std::size_t expect_size, Bytes& out, const Bytes* dict = nullptr) {
    z_stream z{};
    const int wbits = c == Container::raw ? -15 : c == Container::zlib ? 15 : 31;
    if (inflateInit2(&z, wbits) != Z_OK) return false;
    out.assign(expect_size + 16, 0);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (dict && c == Container::raw) inflateSetDictionary(&z, dict->data(), static_cast<uInt>(dict->size()));
    int r = inflate(&z, Z_FINISH);
    if (r == Z_NEED_DICT && dict) {
        inflateSetDictionary(&z, dict->data(), static_cast<uInt>(dict->size()));
        r = inflate(&z, Z_FINISH);
    }
    const bool ok = r == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return ok;
}

bool libdeflate_decode(Container c, const Bytes& in, std::size_t size, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    out.assign(size, 0);
    size_t actual = 0, used = 0;
    libdeflate_result r;
    if (c == Container::raw) r = libdeflate_deflate_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &used, &actual);
    else if (c == Container::zlib) r = libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &used, &actual);
    else r = libdeflate_gzip_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &used, &actual);
    libdeflate_free_decompressor(d);
    out.resize(actual);
    return r == LIBDEFLATE_SUCCESS && used == in.size();
}

const char* name(Container c) { return c == Container::raw ? "raw" : c == Container::zlib ? "zlib" : "gzip"; }

void expect_round_trip(Container c, int level, const Bytes& data, const Bytes& z, const std::string& what) {
    Bytes back;
    ASSERT_TRUE(zlib_decode(c, z, data.size(), back)) << what << " " << name(c) << " level " << level;
    ASSERT_TRUE(back == data) << what << " " << name(c) << " level " << level;
    ASSERT_TRUE(libdeflate_decode(c, z, data.size(), back)) << what << " " << name(c) << " level " << level;
    ASSERT_TRUE(back == data) << what << " " << name(c) << " level " << level;
}

Bytes feed_in_pieces(Container c, int level, const Bytes& data, std::size_t piece, const Bytes* dict = nullptr) {
    qelfmt::deflate::Encoder enc;
    EXPECT_TRUE(enc.init(c, level, dict ? dict->data() : nullptr, dict ? dict->size() : 0));
    Bytes out;
    for (std::size_t i = 0; i < data.size(); i += piece)
        EXPECT_TRUE(enc.feed(data.data() + i, std::min(piece, data.size() - i), out));
    EXPECT_TRUE(enc.finish(out));
    return out;
}

}  // namespace

TEST(DeflateEncoder, EveryLevelAndContainerDecodes) {
    auto sets = generated_set(300000, 11);
    for (auto& f : real_files(1u << 20)) sets.push_back(std::move(f));
    sets.push_back({"empty", {}});
    sets.push_back({"one", {0x42}});
    sets.push_back({"short", generate(Gen::text, 100, 2)});
    for (int level = 0; level <= qelfmt::deflate::kFastestLevel; ++level) {
        for (const auto& s : sets) {
            const Container c = static_cast<Container>((level + s.data.size()) % 3);
            Bytes z;
            ASSERT_TRUE(qelfmt::deflate::compress(c, level, s.data.data(), s.data.size(), z));
            expect_round_trip(c, level, s.data, z, s.name);
        }
    }
    // Every container at a few levels on one file.
    const auto text = generate(Gen::text, 200000, 3);
    for (Container c : {Container::raw, Container::zlib, Container::gzip})
        for (int level : {0, 1, 6, 9, 19, 29, 30}) {
            Bytes z;
            ASSERT_TRUE(qelfmt::deflate::compress(c, level, text.data(), text.size(), z));
            expect_round_trip(c, level, text, z, "text");
        }
}

// Feeding the data in pieces of any size (flush 0 each time, then the
// final flush) produces exactly the one-shot stream.
TEST(DeflateEncoder, PiecesGiveTheOneShotStream) {
    Bytes data = generate(Gen::text, 400000, 21);
    const Bytes rnd = generate(Gen::random, 120000, 21);
    data.insert(data.begin() + 150000, rnd.begin(), rnd.end());
    for (int level : {0, 1, 5, 6, 9, 14, 29, 30}) {
        Bytes one;
        ASSERT_TRUE(qelfmt::deflate::compress(Container::zlib, level, data.data(), data.size(), one));
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{7777}, std::size_t{261}}) {
            const Bytes many = feed_in_pieces(Container::zlib, level, data, piece);
            ASSERT_TRUE(many == one) << "level " << level << " piece " << piece;
        }
        expect_round_trip(Container::zlib, level, data, one, "mixed");
    }
    // Single bytes on a smaller input.
    const Bytes small = generate(Gen::runs, 20000, 4);
    Bytes one;
    ASSERT_TRUE(qelfmt::deflate::compress(Container::gzip, 6, small.data(), small.size(), one));
    EXPECT_TRUE(feed_in_pieces(Container::gzip, 6, small, 1) == one);
}

TEST(DeflateEncoder, PresetDictionary) {
    const Bytes text = generate(Gen::text, 50000, 8);
    const Bytes dict(text.begin(), text.begin() + 40000);
    const Bytes data(text.begin() + 40000, text.end());
    const Bytes short_dict(text.begin(), text.begin() + 3);
    for (int level : {0, 1, 4, 6, 9, 20, 29}) {
        for (Container c : {Container::raw, Container::zlib}) {
            for (const Bytes* d : {&dict, &short_dict}) {
                const Bytes z = feed_in_pieces(c, level, data, 3000, d);
                Bytes back;
                ASSERT_TRUE(zlib_decode(c, z, data.size(), back, d)) << name(c) << " level " << level;
                ASSERT_TRUE(back == data) << name(c) << " level " << level;
                if (d == &dict) {
                    Bytes plain;
                    ASSERT_TRUE(qelfmt::deflate::compress(c, level, data.data(), data.size(), plain));
                    EXPECT_LT(z.size(), plain.size()) << "the dictionary should help at level " << level;
                }
            }
        }
    }
    qelfmt::deflate::Encoder enc;
    EXPECT_FALSE(enc.init(Container::gzip, 6, dict.data(), dict.size()));
    EXPECT_FALSE(enc.init(Container::zlib, 31));
    EXPECT_FALSE(enc.init(Container::zlib, qelfmt::deflate::kFastestLevel, dict.data(), dict.size()));
    EXPECT_FALSE(enc.init(Container::zlib, -1));
}

// Incompressible data goes out as stored blocks: a few bytes over its size.
TEST(DeflateEncoder, StoredBlocksBoundTheSize) {
    const Bytes rnd = generate(Gen::random, 1u << 20, 9);
    for (int level : {0, 1, 6, 29}) {
        Bytes z;
        ASSERT_TRUE(qelfmt::deflate::compress(Container::raw, level, rnd.data(), rnd.size(), z));
        EXPECT_LE(z.size(), rnd.size() + rnd.size() / 32768 * 5 + 64) << level;
        expect_round_trip(Container::raw, level, rnd, z, "random");
    }
}

// An encoder is reusable, and refuses work outside init .. finish.
TEST(DeflateEncoder, Lifecycle) {
    qelfmt::deflate::Encoder enc;
    Bytes out;
    EXPECT_FALSE(enc.feed(nullptr, 0, out));
    EXPECT_FALSE(enc.finish(out));
    const Bytes a = generate(Gen::text, 10000, 1);
    ASSERT_TRUE(enc.init(Container::gzip, 6));
    ASSERT_TRUE(enc.feed(a.data(), a.size(), out));
    ASSERT_TRUE(enc.finish(out));
    EXPECT_FALSE(enc.feed(a.data(), a.size(), out));
    Bytes again;
    ASSERT_TRUE(enc.init(Container::gzip, 6));
    ASSERT_TRUE(enc.feed(a.data(), a.size(), again));
    ASSERT_TRUE(enc.finish(again));
    EXPECT_EQ(out, again);
    expect_round_trip(Container::gzip, 6, a, out, "reuse");
}

// A reused encoder starts each stream on the previous one's tables, a window
// further on: every stream must equal the one a new encoder writes, whatever
// came before (other data and levels, a preset dictionary, the fastest level,
// a stream left unfinished).
TEST(DeflateEncoder, ReuseGivesTheFreshStream) {
    const Bytes a = generate(Gen::text, 300000, 31);
    const Bytes b = generate(Gen::text, 170000, 33);
    const Bytes c = generate(Gen::text, 90000, 35);
    const Bytes runs = generate(Gen::runs, 70000, 32);
    const Bytes dict(b.begin(), b.begin() + 20000);
    struct Step {
        int level;
        const Bytes* data;
        const Bytes* dict;
        bool finish;
    };
    const Step steps[] = {{6, &c, nullptr, true},  {1, &b, nullptr, true},     {9, &a, nullptr, true},
                          {0, &c, nullptr, true},  {0, &b, nullptr, true},     {1, &c, nullptr, false},
                          {6, &a, &dict, true},    {29, &c, nullptr, true},    {29, &b, nullptr, true},
                          {30, &runs, nullptr, true}, {5, &a, nullptr, true}, {10, &runs, nullptr, true},
                          {4, &c, nullptr, true},  {19, &a, nullptr, true}};
    qelfmt::deflate::Encoder enc;
    for (const Step& st : steps) {
        const std::uint8_t* d = st.dict ? st.dict->data() : nullptr;
        const std::size_t dn = st.dict ? st.dict->size() : 0;
        ASSERT_TRUE(enc.init(Container::raw, st.level, d, dn));
        Bytes out;
        ASSERT_TRUE(enc.feed(st.data->data(), st.data->size(), out));
        if (!st.finish) continue;
        ASSERT_TRUE(enc.finish(out));
        Bytes fresh;
        ASSERT_TRUE(qelfmt::deflate::compress(Container::raw, st.level, st.data->data(), st.data->size(), fresh, d, dn));
        ASSERT_TRUE(out == fresh) << "level " << st.level;
    }
}

// Past its first MiB of input an encoder moves its tables, window and pairs
// to another block: in one shot that happens before the first matcher round,
// fed in pieces in the middle of a block with pairs pending. Both give one
// stream, which the peers decode.
TEST(DeflateEncoder, MovingTheArraysKeepsTheStream) {
    Bytes data = generate(Gen::text, 900000, 41);
    const Bytes rnd = generate(Gen::random, 200000, 41);
    data.insert(data.begin() + 700000, rnd.begin(), rnd.end());
    const Bytes tail = generate(Gen::runs, 300000, 42);
    data.insert(data.end(), tail.begin(), tail.end());
    for (int level : {0, 1, 6, 19}) {
        Bytes one;
        ASSERT_TRUE(qelfmt::deflate::compress(Container::gzip, level, data.data(), data.size(), one));
        for (std::size_t piece : {std::size_t{65536}, std::size_t{100003}}) {
            const Bytes many = feed_in_pieces(Container::gzip, level, data, piece);
            ASSERT_TRUE(many == one) << "level " << level << " piece " << piece;
        }
        expect_round_trip(Container::gzip, level, data, one, "moved");
    }
}

// The block behind the encoder's arrays: usable to its last byte whether or
// not it went to 2 MiB pages (then aligned to them), and owned by one holder
// at a time.
TEST(HugeBlock, WholeBlockUsableAndMoved) {
    for (bool huge : {false, true}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{786432}, (std::size_t{3} << 20) + 5}) {
            qelfmt::HugeBlock b(size, huge);
            ASSERT_NE(b.get(), nullptr);
            if (b.huge()) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % qelfmt::HugeBlock::kAlign, 0u);
            }
            EXPECT_TRUE(huge || !b.huge());
            for (std::size_t i = 0; i < size; ++i) b.get()[i] = static_cast<std::uint8_t>(i * 7);
            std::uint8_t* const p = b.get();
            qelfmt::HugeBlock c;
            c = std::move(b);
            EXPECT_EQ(b.get(), nullptr);
            ASSERT_EQ(c.get(), p);
            EXPECT_EQ(c.get()[size - 1], static_cast<std::uint8_t>((size - 1) * 7));
        }
    }
}

// Our own inflate front end reads every level back as well.
TEST(DeflateEncoder, OwnInflateDecodes) {
    auto sets = generated_set(100000, 13);
    for (auto& f : real_files(1u << 18)) sets.push_back(std::move(f));
    for (int level = 0; level <= qelfmt::deflate::kFastestLevel; ++level) {
        for (const auto& s : sets) {
            const Container c = static_cast<Container>(level % 3);
            Bytes z, back;
            ASSERT_TRUE(qelfmt::deflate::compress(c, level, s.data.data(), s.data.size(), z));
            const auto fmt = c == Container::raw    ? qelfmt::InflateFormat::raw
                             : c == Container::zlib ? qelfmt::InflateFormat::zlib
                                                    : qelfmt::InflateFormat::gzip;
            std::string err;
            ASSERT_TRUE(qelfmt::inflate_to_vector(fmt, z.data(), z.size(), back, &err))
                << s.name << " level " << level << ": " << err;
            ASSERT_TRUE(back == s.data) << s.name << " level " << level;
        }
    }
}

namespace {

// Pieces coded independently, each with the 32 KiB before it as dictionary
// and ended by finish_sync, join into one raw stream (the parallel layout).
TEST(EncoderSync, IndependentPiecesJoinIntoOneStream) {
    const Bytes data = generate(Gen::text, 700000, 21);
    for (int level : {0, 1, 6, 19}) {
        Bytes joined;
        const std::size_t piece = 131072;
        for (std::size_t pos = 0; pos < data.size(); pos += piece) {
            const std::size_t n = std::min(piece, data.size() - pos);
            const std::size_t dict = std::min<std::size_t>(pos, 32768);
            qelfmt::deflate::Encoder e;
            ASSERT_TRUE(e.init(Container::raw, level, data.data() + pos - dict, dict));
            ASSERT_TRUE(e.feed(data.data() + pos, n, joined));
            const bool last = pos + n == data.size();
            ASSERT_TRUE(last ? e.finish(joined) : e.finish_sync(joined));
        }
        z_stream zs{};
        ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
        Bytes out(data.size() + 16);
        zs.next_in = joined.data();
        zs.avail_in = static_cast<uInt>(joined.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << level;
        out.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_EQ(out, data) << level;
    }
    qelfmt::deflate::Encoder z;
    ASSERT_TRUE(z.init(Container::zlib, 6));
    Bytes ignored;
    EXPECT_FALSE(z.finish_sync(ignored));
}

}  // namespace

// Code lengths worked by hand: equal counts are ordered by symbol (the
// later symbol counts as the more frequent one and gets the shorter code),
// also for counts that need several bytes to sort; and the canonical codes
// of the fixed literal code.
TEST(HuffmanCodes, WorkedLengthsAndCodes) {
    struct Case {
        std::vector<std::uint32_t> counts;
        std::vector<std::uint8_t> lengths;
    };
    const Case cases[] = {
        {{5, 5, 5}, {2, 2, 1}},
        {{0, 7, 0}, {0, 1, 0}},
        {{300, 70000, 300, 1, 70000, 2}, {4, 2, 3, 5, 1, 5}},
        {{1, 1, 1, 1, 0x40000000u}, {3, 3, 3, 3, 1}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> len(c.counts.size(), 0xEE);
        qelfmt::deflate::limited_code_lengths(c.counts.data(), static_cast<int>(c.counts.size()), 15, len.data());
        EXPECT_EQ(len, c.lengths);
    }
    const std::uint32_t* fixed = qelfmt::deflate::fixed_lit_codes();
    EXPECT_EQ(fixed[0], (8u << 16) | 0x0Cu);     // 00110000 sent first bit first
    EXPECT_EQ(fixed[144], (9u << 16) | 0x013u);  // 110010000
    EXPECT_EQ(fixed[256], 7u << 16);             // 0000000
    EXPECT_EQ(fixed[280], (8u << 16) | 0x03u);   // 11000000
}
