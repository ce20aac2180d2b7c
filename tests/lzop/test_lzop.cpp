/*
 * Checks the lzop container code by round trips, by damaged input and against the lzop command.
 * Compressed output is fed back through the streaming decoder in pieces, while the damage test
 * uses the one-call decompressor. The command test works in both directions through files in a
 * temporary directory, and is skipped when the command cannot be run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lzop/lzop.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// A decoding failure is recorded without stopping the test, so the caller still compares whatever
// output came back.
Bytes ours_decompress(const Bytes& z, std::size_t piece = 0) {
    bool ok = false;
    std::string err;
    Bytes out = qeltest::decode_in_pieces<qelfmt::lzop::Decoder>(z, piece, &ok, &err);
    EXPECT_TRUE(ok) << err;
    return out;
}

TEST(Lzop, RoundTripInPieces) {
    auto samples = qeltest::generated_set(600000, 3);
    samples.push_back({"empty", {}});
    for (const auto& s : samples)
        for (std::uint32_t method : {0u, 2u})
            for (bool crc : {false, true}) {
                qelfmt::lzop::Options o;
                o.method = method;
                o.crc32 = crc;
                o.name = "x.txt";
                const Bytes z = qelfmt::lzop::compress(s.data.data(), s.data.size(), o);
                EXPECT_EQ(ours_decompress(z, 1000), s.data) << s.name;
            }
}

TEST(Lzop, CorruptAndTruncated) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 300000, 1);
    const Bytes z = qelfmt::lzop::compress(data.data(), data.size());
    std::string err;
    // The cuts fall near the start, in the middle and one byte before the end; even that last
    // missing byte must make decoding fail.
    for (std::size_t cut : {std::size_t{5}, std::size_t{30}, z.size() / 2, z.size() - 1}) {
        Bytes out;
        EXPECT_FALSE(qelfmt::lzop::decompress(z.data(), cut, out, &err)) << cut;
    }
    qeltest::Rng rng(3);
    for (int t = 0; t < 100; ++t) {
        Bytes bad = z;
        // Adding 1 keeps the mask from being zero, which would leave the byte unchanged.
        bad[rng.below(static_cast<std::uint32_t>(bad.size()))] ^= static_cast<std::uint8_t>(1 + rng.below(255));
        Bytes out;
        // A changed byte may still be accepted, but then the output has to equal the original
        // data.
        if (qelfmt::lzop::decompress(bad.data(), bad.size(), out, &err)) EXPECT_EQ(out, data);
    }
}

TEST(Lzop, SystemTool) {
    if (std::system("lzop --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lzop command";
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qel_lzop_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Bytes data = qeltest::generate(qeltest::Gen::text, 900000, 7);
    for (std::uint32_t method : {0u, 2u}) {
        qelfmt::lzop::Options o;
        o.method = method;
        o.crc32 = method == 2;
        o.name = "a";
        const Bytes z = qelfmt::lzop::compress(data.data(), data.size(), o);
        FILE* f = std::fopen((dir / "a.lzo").c_str(), "wb");
        std::fwrite(z.data(), 1, z.size(), f);
        // Closing flushes the buffered bytes, so the command started next sees the whole file.
        std::fclose(f);
        ASSERT_EQ(std::system(("lzop -q -t " + (dir / "a.lzo").string()).c_str()), 0);
        ASSERT_EQ(std::system(("lzop -q -d -c " + (dir / "a.lzo").string() + " > " + (dir / "a").string()).c_str()), 0);
        EXPECT_EQ(qeltest::read_file((dir / "a").string()), data);
    }
    // The input here is the file a that the tool unpacked in the last pass of the loop above, so
    // that loop has to run first.
    for (const char* level : {"-1", "-3", "-9"}) {
        ASSERT_EQ(std::system(("lzop -q -f " + std::string(level) + " -c " + (dir / "a").string() + " > " +
                               (dir / "b.lzo").string()).c_str()),
                  0);
        EXPECT_EQ(ours_decompress(qeltest::read_file((dir / "b.lzo").string())), data) << level;
    }
    ASSERT_EQ(std::system(("lzop -q -f --crc32 -c " + (dir / "a").string() + " > " + (dir / "c.lzo").string()).c_str()), 0);
    EXPECT_EQ(ours_decompress(qeltest::read_file((dir / "c.lzo").string())), data);
    fs::remove_all(dir);
}

}  // namespace
