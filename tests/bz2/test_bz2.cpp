/*
 * Checks the bz2 compressor and decompressor against libbzip2 in both directions, and against the
 * bzip2 command when one is installed. The peer_ helpers call the library, and ours_decompress
 * drives the streaming decoder through feed and finish, so one comparison of byte vectors settles
 * each case. The other tests pin the exact compressed bytes, walk short lengths, join two streams,
 * and damage or cut a stream. Most inputs come from samples or from seeded generators, which keeps
 * failures repeatable.
 */
#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "bz2/bz2_stream.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// The buffer has 16 bytes more than the expected output, so a result that is slightly too long
// shows up as a difference in size and not as a full buffer. After an error the result is empty.
Bytes peer_decompress(const Bytes& in, std::size_t expected) {
    Bytes out(expected + 16);
    unsigned int len = static_cast<unsigned int>(out.size());
    const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len,
                                              const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                              static_cast<unsigned int>(in.size()), 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(rc == BZ_OK ? len : 0);
    return out;
}

Bytes peer_compress(const Bytes& in, int level) {
    // Leaves room for data that does not compress: 2 percent plus 1024 bytes, so 150000 bytes of
    // input get 154024. An empty input still gets 1024 bytes for the stream's header and trailer.
    Bytes out(in.size() + in.size() / 50 + 1024);
    unsigned int len = static_cast<unsigned int>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                            const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                            static_cast<unsigned int>(in.size()), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(len);
    return out;
}

// A piece of 0 feeds the whole input in one call; any other value feeds that many bytes at a time,
// with a shorter last piece. Empty input skips the loop, so finish alone decides.
Bytes ours_decompress(const Bytes& in, std::size_t piece = 0) {
    Bytes out;
    qelfmt::bz2::Decompressor d;
    const qelfmt::bz2::Sink sink = [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    std::size_t pos = 0;
    bool ok = true;
    while (ok && pos < in.size()) {
        const std::size_t n = piece ? std::min(piece, in.size() - pos) : in.size() - pos;
        ok = d.feed(in.data() + pos, n, sink);
        pos += n;
    }
    // The short circuit skips finish once a feed has failed, and the loop above stops feeding then
    // too.
    ok = ok && d.finish(sink);
    EXPECT_TRUE(ok) << d.error();
    return out;
}

std::vector<qeltest::NamedData> samples() {
    auto v = qeltest::generated_set(150000, 4);
    for (auto& f : qeltest::real_files(1 << 20)) v.push_back(std::move(f));
    v.push_back({"empty", {}});
    v.push_back({"one byte", {'x'}});
    Bytes runs;
    // Run lengths go from 1 to 300, past the 259 equal bytes that four literals and one count byte
    // can express in the format's first stage. Neighbouring runs differ in value, so they never
    // merge. As values repeat after 256 and lengths after 300, the same length returns with
    // another byte: i = 0 gives one 0, i = 300 one 44.
    for (int i = 0; i < 2000; ++i) runs.insert(runs.end(), static_cast<std::size_t>(i % 300 + 1), static_cast<std::uint8_t>(i));
    v.push_back({"runs of every length", runs});
    return v;
}

TEST(Bz2Format, OurFilesDecodeWithThePeerAndUs) {
    for (const auto& s : samples()) {
        for (int level : {1, 9}) {
            const Bytes z = qelfmt::bz2::compress(s.data.data(), s.data.size(), level);
            // Even the empty sample must give a stream, so an empty result means that compression
            // failed.
            ASSERT_FALSE(z.empty()) << s.name;
            EXPECT_EQ(peer_decompress(z, s.data.size()), s.data) << s.name << " level " << level;
            EXPECT_EQ(ours_decompress(z), s.data) << s.name << " level " << level;
        }
    }
}

// The stream bytes are fixed by the format's table design; these digests were
// taken from the straightforward stage code and hold every faster path to it.
TEST(Bz2Format, OutputBytesArePinned) {
    // Each byte is xored in and then multiplied, wrapping at 64 bits, so the digest depends on the
    // order of the bytes as well as on their values.
    auto digest = [](const Bytes& z) {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (std::uint8_t b : z) h = (h ^ b) * 0x100000001B3ull;
        return h;
    };
    struct Case {
        qeltest::Gen kind;
        std::size_t size;
        int level;
        std::uint64_t want;
    };
    // The digests also depend on the generator and on seed 21 used below, so a change to either
    // calls for new values. Text of 2500000 bytes at level 9 and of 150000 bytes at level 1
    // exceeds one block of 900000 and 100000 bytes, which brings several blocks into the check.
    const Case cases[] = {
        {qeltest::Gen::random, 70000, 9, 0xE6490FDFD8531ED6ull},
        {qeltest::Gen::text, 2500000, 9, 0x985E7E07CB0D5FABull},
        {qeltest::Gen::text, 150000, 1, 0xEB337B9BB76DA1EFull},
        {qeltest::Gen::zeros, 150000, 9, 0x2193901C3361C6B2ull},
        {qeltest::Gen::runs, 400000, 9, 0x2DD484218836BF64ull},
        {qeltest::Gen::periodic, 150000, 9, 0xC2C98E6C63E9905Full},
        {qeltest::Gen::two_symbol, 150000, 9, 0x7304EEA58E15B3B1ull},
        {qeltest::Gen::sparse, 150000, 9, 0x53133EA386F2B4F9ull},
        {qeltest::Gen::text, 1000, 9, 0x7872E48D34B600BBull},
        {qeltest::Gen::random, 120, 9, 0x2918DBFC8DED8DCBull},
    };
    for (const Case& c : cases) {
        const Bytes data = qeltest::generate(c.kind, c.size, 21);
        const Bytes z = qelfmt::bz2::compress(data.data(), data.size(), c.level);
        EXPECT_EQ(digest(z), c.want) << qeltest::gen_name(c.kind) << " " << c.size << " level " << c.level;
    }
}

TEST(Bz2Format, PeerFilesDecodeWithUsAtEveryLevelAndSplit) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 300000, 8);
    for (int level = 1; level <= 9; ++level) {
        const Bytes z = peer_compress(text, level);
        EXPECT_EQ(ours_decompress(z), text) << level;
    }
    // Level 1 splits this text into several blocks, so the small pieces break the input inside
    // headers, tables and block boundaries alike.
    const Bytes z = peer_compress(text, 1);
    for (std::size_t piece : {1u, 7u, 4096u}) EXPECT_EQ(ours_decompress(z, piece), text) << piece;
    for (const auto& s : samples()) {
        // An empty vector may hand out a null pointer, which libbzip2 rejects as a parameter
        // error.
        if (s.data.empty()) continue;
        EXPECT_EQ(ours_decompress(peer_compress(s.data, 9)), s.data) << s.name;
    }
}

TEST(Bz2Format, EveryShortLengthRoundTrips) {
    // Streams of every short length end at every bit position of their last
    // byte, the byte boundary included.
    const Bytes text = qeltest::generate(qeltest::Gen::text, 300, 12);
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const Bytes z = qelfmt::bz2::compress(text.data(), n, 1);
        Bytes out;
        std::string err;
        ASSERT_TRUE(qelfmt::bz2::decompress(z.data(), z.size(), out, &err)) << n << " " << err;
        ASSERT_EQ(out, Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)));
    }
}

TEST(Bz2Format, MultiStreamAndTrailingGarbage) {
    const Bytes a = qeltest::generate(qeltest::Gen::text, 5000, 1), b = qeltest::generate(qeltest::Gen::runs, 7000, 2);
    Bytes z = qelfmt::bz2::compress(a.data(), a.size(), 3);
    // The second stream comes from the other compressor and at another level, so the decoder has
    // to start afresh at its header and not keep the block size of the first.
    const Bytes zb = peer_compress(b, 5);
    z.insert(z.end(), zb.begin(), zb.end());
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(ours_decompress(z), want);
    // One byte that cannot start a stream must not turn the decoded data into an error: feed and
    // finish still succeed, and only the flag tells of it.
    z.push_back('x');
    Bytes out;
    qelfmt::bz2::Decompressor d;
    const qelfmt::bz2::Sink sink = [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    EXPECT_TRUE(d.feed(z.data(), z.size(), sink) && d.finish(sink));
    EXPECT_TRUE(d.trailing_garbage());
    EXPECT_EQ(out, want);
}

TEST(Bz2Format, CorruptAndTruncatedInputFailsCleanly) {
    const Bytes data = qeltest::generate(qeltest::Gen::text, 60000, 5);
    const Bytes z = qelfmt::bz2::compress(data.data(), data.size(), 1);
    std::string err;
    Bytes out;
    // The cuts leave nothing, part of the 4-byte header, the header with the 6-byte block mark,
    // half the stream, and all but its last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{10}, z.size() / 2, z.size() - 1}) {
        out.clear();
        EXPECT_FALSE(qelfmt::bz2::decompress(z.data(), cut, out, &err)) << cut;
        EXPECT_FALSE(err.empty());
    }
    qeltest::Rng rng(77);
    int detected = 0;
    for (int trial = 0; trial < 200; ++trial) {
        Bytes bad = z;
        // Starting at offset 4 keeps the stream header intact. The xor value is 1 to 255, never 0,
        // so the byte really changes.
        bad[4 + rng.below(static_cast<std::uint32_t>(bad.size() - 4))] ^= static_cast<std::uint8_t>(1 + rng.below(255));
        out.clear();
        if (!qelfmt::bz2::decompress(bad.data(), bad.size(), out, &err)) ++detected;
        else EXPECT_EQ(out, data);  // a flip that decodes must decode right (CRC)
    }
    EXPECT_GT(detected, 150);
}

TEST(Bz2Format, SystemToolReadsAndWrites) {
    if (std::system("bzip2 --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bzip2 command";
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qel_bz2_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Bytes data = qeltest::generate(qeltest::Gen::text, 250000, 9);
    const Bytes z = qelfmt::bz2::compress(data.data(), data.size(), 2);
    {
        FILE* f = std::fopen((dir / "a.bz2").c_str(), "wb");
        std::fwrite(z.data(), 1, z.size(), f);
        std::fclose(f);
    }
    // With -k the tool keeps a.bz2, and it writes its output to the same name without the suffix.
    // That file, a, is the input of the second command below.
    ASSERT_EQ(std::system(("bzip2 -d -k " + (dir / "a.bz2").string()).c_str()), 0);
    EXPECT_EQ(qeltest::read_file((dir / "a").string()), data);
    ASSERT_EQ(std::system(("bzip2 -7 -c " + (dir / "a").string() + " > " + (dir / "b.bz2").string()).c_str()), 0);
    EXPECT_EQ(ours_decompress(qeltest::read_file((dir / "b.bz2").string())), data);
    fs::remove_all(dir);
}

}  // namespace
