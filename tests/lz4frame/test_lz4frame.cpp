/*
 * Checks our LZ4 frame encoder and streaming decoder against liblz4 in both directions, so that
 * the two cannot pass merely by agreeing with each other. Frames made by our encoder go through
 * the peer and through our own decoder, and frames made by the peer go through ours, whole or cut
 * into small pieces. Other tests cover the checksum, frames placed back to back, cut or damaged
 * input, and the lz4 command where it is installed. The helpers report a decoding failure as a
 * test expectation and still return what they have, so callers simply compare bytes.
 */
#include <gtest/gtest.h>

#include <lz4frame.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lz4frame/lz4frame.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qelfmt::lz4frame::Options;

// LZ4F_decompress may stop after part of the input or when the 64 KiB buffer is full, hence the
// loop. `in` and `outn` go in as the available sizes and come back as the bytes consumed and
// produced. A frame that ends early raises no error here; it shows up as short output in the
// caller's comparison.
Bytes peer_decompress(const Bytes& z) {
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    Bytes out;
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t pos = 0;
    while (pos < z.size()) {
        std::size_t in = z.size() - pos, outn = buf.size();
        const std::size_t r = LZ4F_decompress(ctx, buf.data(), &outn, z.data() + pos, &in, nullptr);
        EXPECT_FALSE(LZ4F_isError(r)) << LZ4F_getErrorName(r);
        if (LZ4F_isError(r)) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(outn));
        pos += in;
        if (r == 0 && pos == z.size()) break;
    }
    LZ4F_freeDecompressionContext(ctx);
    return out;
}

Bytes peer_compress(const Bytes& in, bool linked, int level, LZ4F_blockSizeID_t bs) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
    prefs.frameInfo.blockSizeID = bs;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    prefs.frameInfo.contentSize = in.size();
    prefs.compressionLevel = level;
    // The bound is the worst case for these preferences, so the one-shot call has room enough; the
    // vector is then cut to the bytes written.
    Bytes out(LZ4F_compressFrameBound(in.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    out.resize(n);
    return out;
}

Bytes ours_decompress(const Bytes& z, std::size_t piece = 0) {
    bool ok = false;
    std::string err;
    Bytes out = qeltest::decode_in_pieces<qelfmt::lz4frame::Decoder>(z, piece, &ok, &err);
    EXPECT_TRUE(ok) << err;
    return out;
}

TEST(Lz4Frame, XxHash32KnownValues) {
    EXPECT_EQ(qelfmt::Xxh32::hash("", 0), 0x02CC5D05u);
    EXPECT_EQ(qelfmt::Xxh32::hash("abc", 3), 0x32D153FFu);
    // Streaming in odd pieces equals one call.
    const Bytes data = qeltest::generate(qeltest::Gen::random, 1000, 1);
    qelfmt::Xxh32 x;
    // 1000 is 142 * 7 + 6, so the last update gets 6 bytes, and the pieces keep crossing the
    // 16-byte stripes that XXH32 works in.
    for (std::size_t pos = 0; pos < data.size(); pos += 7) x.update(data.data() + pos, std::min<std::size_t>(7, data.size() - pos));
    EXPECT_EQ(x.digest(), qelfmt::Xxh32::hash(data.data(), data.size()));
}

TEST(Lz4Frame, OurFramesDecodeWithThePeer) {
    auto samples = qeltest::generated_set(300000, 2);
    for (auto& f : qeltest::real_files(1 << 21)) samples.push_back(std::move(f));
    // Empty input must still give a complete frame that both decoders turn into nothing.
    samples.push_back({"empty", {}});
    struct Mode { const char* name; Options opt; };
    Options linked64;
    linked64.linked = true;
    linked64.block_size_id = 4;
    Options fast8;
    fast8.acceleration = 8;
    fast8.block_size_id = 5;
    fast8.block_checksum = true;
    Options hc;
    hc.hc_level = 9;
    hc.block_size_id = 6;
    // Starts as a copy of `hc`, so level 9 carries over and just the linking and the block size
    // differ.
    Options hc_linked = hc;
    hc_linked.linked = true;
    hc_linked.block_size_id = 4;
    const Mode modes[] = {{"default", Options{}}, {"linked 64K", linked64}, {"accel 8", fast8}, {"hc 9", hc},
                          {"hc linked", hc_linked}};
    for (const auto& s : samples)
        for (const auto& m : modes) {
            const Bytes z = qelfmt::lz4frame::compress(s.data.data(), s.data.size(), m.opt);
            EXPECT_EQ(peer_decompress(z), s.data) << s.name << " " << m.name;
            EXPECT_EQ(ours_decompress(z, 4096), s.data) << s.name << " " << m.name;
        }
}

TEST(Lz4Frame, PeerFramesDecodeWithUs) {
    // 700000 bytes need eleven 64 KiB blocks but fit in one block when 4 MB is asked for, so
    // linking between blocks is exercised by the smaller size.
    const Bytes text = qeltest::generate(qeltest::Gen::text, 700000, 3);
    for (bool linked : {false, true})
        for (int level : {1, 9})
            for (auto bs : {LZ4F_max64KB, LZ4F_max4MB}) {
                const Bytes z = peer_compress(text, linked, level, bs);
                EXPECT_EQ(ours_decompress(z), text);
                // One byte at a time splits the multi-byte header fields, block sizes and
                // checksums across calls, so the decoder has to keep partial fields.
                EXPECT_EQ(ours_decompress(z, 1), text);
            }
}

TEST(Lz4Frame, ConcatenatedSkippableAndCorrupt) {
    const Bytes a = qeltest::generate(qeltest::Gen::text, 10000, 1);
    Bytes z = qelfmt::lz4frame::compress(a.data(), a.size());
    // A skippable frame: its magic number, the little-endian size 3, then three payload bytes that
    // must give no output.
    const Bytes skip = {0x5A, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3};
    Bytes all = z;
    all.insert(all.end(), skip.begin(), skip.end());
    all.insert(all.end(), z.begin(), z.end());
    Bytes want = a;
    want.insert(want.end(), a.begin(), a.end());
    EXPECT_EQ(ours_decompress(all), want);
    std::string err;
    // The cuts fall inside the four-byte magic, before the header checksum, in the middle of the
    // frame and one byte before its end.
    for (std::size_t cut : {std::size_t{2}, std::size_t{6}, z.size() / 2, z.size() - 1}) {
        Bytes out;
        EXPECT_FALSE(qelfmt::lz4frame::decompress(z.data(), cut, out, &err)) << cut;
    }
    Bytes bad = z;
    bad[bad.size() - 2] ^= 1;  // content checksum
    Bytes out;
    EXPECT_FALSE(qelfmt::lz4frame::decompress(bad.data(), bad.size(), out, &err));
    // The message must name the checksum, which shows that the flipped bit was caught there and
    // not by some other check.
    EXPECT_NE(err.find("checksum"), std::string::npos);
}

TEST(Lz4Frame, SystemTool) {
    if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lz4 command";
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qel_lz4f_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Bytes data = qeltest::generate(qeltest::Gen::runs, 3000000, 5);
    Options linked;
    linked.linked = true;
    const Bytes z = qelfmt::lz4frame::compress(data.data(), data.size(), linked);
    FILE* f = std::fopen((dir / "a.lz4").c_str(), "wb");
    std::fwrite(z.data(), 1, z.size(), f);
    // Closing flushes the buffered bytes, which must be in the file before the tool opens it.
    std::fclose(f);
    ASSERT_EQ(std::system(("lz4 -q -d -f " + (dir / "a.lz4").string() + " " + (dir / "a").string()).c_str()), 0);
    EXPECT_EQ(qeltest::read_file((dir / "a").string()), data);
    ASSERT_EQ(std::system(("lz4 -q -9 -BD -f " + (dir / "a").string() + " " + (dir / "b.lz4").string()).c_str()), 0);
    EXPECT_EQ(ours_decompress(qeltest::read_file((dir / "b.lz4").string())), data);
    // `-l` writes the legacy format, which has a different magic number and no content checksum.
    ASSERT_EQ(std::system(("lz4 -q -l -f " + (dir / "a").string() + " " + (dir / "c.lz4").string()).c_str()), 0);
    EXPECT_EQ(ours_decompress(qeltest::read_file((dir / "c.lz4").string())), data);
    fs::remove_all(dir);
}

}  // namespace
