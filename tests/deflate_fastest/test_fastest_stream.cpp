// The fastest-level stream front end: raw, zlib and gzip output read back by
// zlib and libdeflate, one-shot and streaming alike.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include "deflate/fastest_stream.h"
#include "fastest_util.h"
#include "test_util.h"

namespace {

using qelfmt::deflate::FastestEncoder;
using qelfmt::deflate::FastestFormat;
using qelfmt::deflate::FastestOptions;
using qeltest::Bytes;

// zlib reads all three formats (window bits -15, 15, 31).
bool zlib_decode(const Bytes& stream, FastestFormat f, Bytes& out) {
    const int wbits = f == FastestFormat::raw ? -15 : f == FastestFormat::zlib ? 15 : 31;
    return fastest_test::zlib_inflate(stream, out, wbits);
}

// True only for a successful decode that also used the whole stream. The caller compares out with
// its data, so a wrong length is caught there.
bool libdeflate_decode(const Bytes& stream, FastestFormat f, std::size_t size, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // One byte more than expected: empty data still gets a real buffer, and a stream that decodes
    // one byte too long shows up in n.
    out.assign(size + 1, 0);
    std::size_t n = 0, in_used = 0;
    libdeflate_result rc;
    if (f == FastestFormat::raw)
        rc = libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &in_used, &n);
    else if (f == FastestFormat::zlib)
        rc = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &in_used, &n);
    else
        rc = libdeflate_gzip_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &in_used, &n);
    libdeflate_free_decompressor(d);
    out.resize(n);
    // The _ex calls stop at the end of the Deflate data and report how far they read, so without
    // this comparison stray bytes after it would pass.
    return rc == LIBDEFLATE_SUCCESS && in_used == stream.size();
}

void check(const Bytes& data, const FastestOptions& o, const char* what) {
    SCOPED_TRACE(what);
    Bytes one;
    ASSERT_TRUE(qelfmt::deflate::fastest_compress(data.data(), data.size(), one, o));
    // The bound has to hold for each format and both code choices, empty input included.
    EXPECT_LE(one.size(), FastestEncoder::bound(data.size()));
    Bytes back;
    ASSERT_TRUE(zlib_decode(one, o.format, back));
    ASSERT_EQ(back, data);
    ASSERT_TRUE(libdeflate_decode(one, o.format, data.size(), back));
    ASSERT_EQ(back, data);
    // Streaming in uneven pieces gives the same bytes as one shot.
    FastestEncoder enc(o);
    ASSERT_TRUE(enc.valid());
    Bytes streamed;
    // Seeded by the size, so the same input is cut the same way on each run.
    qeltest::Rng rng(data.size());
    std::size_t pos = 0;
    while (pos < data.size()) {
        // About half of the pieces are 1 to 100 bytes and the rest up to 70000, cut to what is
        // left.
        const std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng.below(rng.below(2) ? 100 : 70000));
        ASSERT_TRUE(enc.feed(data.data() + pos, n, streamed));
        pos += n;
    }
    // For empty data the loop above feeds nothing, so finish alone has to write the complete
    // stream.
    ASSERT_TRUE(enc.finish(streamed));
    // Once finished, the encoder refuses even a feed of zero bytes. The comparison after it also
    // shows that the refusal added nothing.
    EXPECT_FALSE(enc.feed(data.data(), 0, streamed));
    EXPECT_EQ(streamed, one);
}

TEST(FastestStream, AllFormatsBothCodes) {
    std::vector<qeltest::NamedData> inputs = qeltest::generated_set(150000, 3);
    for (auto& f : qeltest::real_files(1u << 20)) inputs.push_back(std::move(f));
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {42}});
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        for (FastestFormat f : {FastestFormat::raw, FastestFormat::zlib, FastestFormat::gzip})
            for (bool fixed : {false, true}) {
                FastestOptions o;
                o.format = f;
                o.fixed_code = fixed;
                check(in.data, o, fixed ? "fixed" : "sampled");
            }
    }
}

TEST(FastestStream, SmallWindowsAndSamples) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 400000, 5);
    for (std::uint32_t win : {256u, 4096u})
        for (std::size_t sample : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
            FastestOptions o;
            o.window_size = win;
            o.hash_size = 1024;
            // The sizes cover no sample, one far shorter than the input and one longer than its
            // 400000 bytes.
            o.sample_size = sample;
            check(data, o, "small");
        }
    FastestOptions bad;
    bad.window_size = 1000;
    // A refused option set must leave the caller's buffer as it was, so it starts with two known
    // bytes.
    Bytes out = {1, 2};
    EXPECT_FALSE(qelfmt::deflate::fastest_compress(data.data(), data.size(), out, bad));
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_FALSE(FastestEncoder(bad).valid());
}

}  // namespace
