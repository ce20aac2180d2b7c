/*
 * Checks that the checksum, LZSS, zfp, LZ4, deflate, lzop and bzip2 code gives the same results
 * when eight threads use it at once. The main thread first runs everything on each input to obtain
 * reference results. Each worker then repeats the same work on its own input and compares every
 * output with that reference. Inputs and references are only read once the threads start, so the
 * mismatch counter is the one shared object they write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bz2/bz2_stream.h"
#include "deflate/deflate_encoder.h"
#include "deflate/fastest_stream.h"
#include "inflate/inflate_stream.h"
#include "lz4frame/lz4frame.h"
#include "lzop/lzop.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;

// The defaults are the start values for a fresh computation, which the exported functions then
// update in place.
struct Checksums {
    std::uint32_t adler = 1, crc = 0, crcc = 0xFFFFFFFFu, bz = 0;
    bool operator==(const Checksums& o) const {
        return adler == o.adler && crc == o.crc && crcc == o.crcc && bz == o.bz;
    }
};

Checksums checksums(const Bytes& d) {
    Checksums c;
    const auto n = static_cast<std::int32_t>(d.size());
    qelsAdler32_8u(d.data(), n, &c.adler);
    qelsCRC32_8u(d.data(), n, &c.crc);
    qelsCRC32C_8u(d.data(), static_cast<std::uint32_t>(n), &c.crcc);
    qelsCRC32_BZ2_8u(d.data(), n, &c.bz);
    return c;
}

// Encodes and decodes in memory, ignoring the status codes: a failure shows up when the caller
// compares the result with the input.
Bytes lzss_round_trip(const Bytes& d) {
    std::int32_t size = 0;
    qelsLZSSGetSize_8u(&size);
    // 64-bit elements give the opaque state 8-byte alignment, and the extra element covers a size
    // that is not a multiple of 8.
    std::vector<std::uint64_t> enc_mem(static_cast<std::size_t>(size) / 8 + 1), dec_mem(static_cast<std::size_t>(size) / 8 + 1);
    auto* enc = reinterpret_cast<QelLzssEncodeState*>(enc_mem.data());
    auto* dec = reinterpret_cast<QelLzssDecodeState*>(dec_mem.data());
    qelsEncodeLZSSInit_8u(enc);
    // Allows nine bits for each input byte, plus slack for the flush: 800 input bytes get 964
    // bytes of room.
    Bytes z(d.size() * 9 / 8 + 64);
    const std::uint8_t* src = d.data();
    std::uint32_t left = static_cast<std::uint32_t>(d.size());
    std::uint8_t* dst = z.data();
    std::uint32_t room = static_cast<std::uint32_t>(z.size());
    qelsEncodeLZSS_8u(&src, &left, &dst, &room, enc);
    // The flush takes a signed count, so the remaining room is copied into a second variable. It
    // must follow the encode call, because it writes out what the state still holds.
    std::int32_t room2 = static_cast<std::int32_t>(room);
    qelsEncodeLZSSFlush_8u(&dst, &room2, enc);
    // The calls advance dst, so its distance from the start is the compressed length.
    z.resize(static_cast<std::size_t>(dst - z.data()));
    qelsDecodeLZSSInit_8u(dec);
    Bytes out(d.size() + 16);
    const std::uint8_t* zs = z.data();
    std::int32_t zl = static_cast<std::int32_t>(z.size());
    std::uint8_t* o = out.data();
    std::int32_t ol = static_cast<std::int32_t>(out.size());
    qelsDecodeLZSS_8u(&zs, &zl, &o, &ol, dec);
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

// The coding is lossy, so the result is meant to be compared with another run and not with the
// input field. Values beyond the last full block of 64 are not coded and stay zero in the output.
std::vector<float> zfp_round_trip(const std::vector<float>& field) {
    std::int32_t size = 0;
    qelsEncodeZfpGetStateSize_32f(&size);
    std::vector<std::uint8_t> st_mem(static_cast<std::size_t>(size)), stream(field.size() * 4 + 64);
    auto* st = reinterpret_cast<QelZfpState*>(st_mem.data());
    qelsEncodeZfpInit_32f(stream.data(), static_cast<std::int32_t>(stream.size()), st);
    qelsEncodeZfpSet_32f(1024, 1024, 32, -1074, st);  // 16 bits per value
    const int blocks = static_cast<int>(field.size() / 64);
    // Each block is 4x4x4 consecutive floats, so the strides in bytes are 16 for a row and 64 for
    // a plane.
    for (int b = 0; b < blocks; ++b) qelsEncodeZfp444_32f(field.data() + 64 * b, 16, 64, st);
    qelsEncodeZfpFlush_32f(st);
    std::vector<std::uint8_t> dst_mem(static_cast<std::size_t>(size));
    auto* dst = reinterpret_cast<QelZfpState*>(dst_mem.data());
    qelsDecodeZfpInit_32f(stream.data(), static_cast<std::int32_t>(stream.size()), dst);
    // The decoder has to be given the same parameters as the encoder, or it would misread the
    // stream.
    qelsDecodeZfpSet_32f(1024, 1024, 32, -1074, dst);
    std::vector<float> out(field.size());
    for (int b = 0; b < blocks; ++b) qelsDecodeZfp444_32f(dst, out.data() + 64 * b, 16, 64);
    return out;
}

struct Results {
    Checksums sums;
    Bytes lz4, lz4hc, zlib, fastest, lzo, bz2, lzss;
    std::vector<float> zfp;
    bool decoded_ok = true;
};

Results run_all(const Bytes& d, const std::vector<float>& field) {
    Results r;
    r.sums = checksums(d);
    qelfmt::lz4frame::Options hc;
    hc.hc_level = 9;
    hc.block_size_id = 4;
    r.lz4 = qelfmt::lz4frame::compress(d.data(), d.size());
    r.lz4hc = qelfmt::lz4frame::compress(d.data(), d.size(), hc);
    qelfmt::deflate::compress(qelfmt::deflate::Container::zlib, 6, d.data(), d.size(), r.zlib);
    qelfmt::deflate::FastestEncoder fe;
    fe.feed(d.data(), d.size(), r.fastest);
    fe.finish(r.fastest);
    r.lzo = qelfmt::lzop::compress(d.data(), d.size());
    r.bz2 = qelfmt::bz2::compress(d.data(), d.size(), 1);
    r.lzss = lzss_round_trip(d);
    r.zfp = zfp_round_trip(field);
    std::string err;
    Bytes out;
    // The decoder argument is evaluated before the body runs, so out already holds its output
    // here. Clearing it afterwards gives the next decoder an empty buffer.
    auto check = [&](bool ok) {
        if (!ok || out != d) r.decoded_ok = false;
        out.clear();
    };
    check(qelfmt::lz4frame::decompress(r.lz4.data(), r.lz4.size(), out, &err));
    check(qelfmt::lz4frame::decompress(r.lz4hc.data(), r.lz4hc.size(), out, &err));
    check(qelfmt::inflate_to_vector(qelfmt::InflateFormat::zlib, r.zlib.data(), r.zlib.size(), out, &err));
    check(qelfmt::inflate_to_vector(qelfmt::InflateFormat::zlib, r.fastest.data(), r.fastest.size(), out, &err));
    check(qelfmt::lzop::decompress(r.lzo.data(), r.lzo.size(), out, &err));
    check(qelfmt::bz2::decompress(r.bz2.data(), r.bz2.size(), out, &err));
    if (r.lzss != d) r.decoded_ok = false;
    return r;
}

TEST(Concurrency, EveryFamilyFromEightThreads) {
    constexpr int kThreads = 8;
    std::vector<Bytes> inputs;
    std::vector<std::vector<float>> fields;
    std::vector<Results> expected;
    for (int t = 0; t < kThreads; ++t) {
        inputs.push_back(qeltest::generate(t % 2 ? qeltest::Gen::text : qeltest::Gen::runs, 120000 + 1000 * t, t + 1));
        std::vector<float> f(64 * 32);
        // The frequency grows with t, so each thread has a different field, and a mix-up between
        // threads would change the output.
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(std::sin(0.01 * i * (t + 1)) * 100.0);
        fields.push_back(f);
        expected.push_back(run_all(inputs.back(), f));
        // Stops before any thread exists: a reference that failed to decode would make the later
        // comparisons meaningless.
        ASSERT_TRUE(expected.back().decoded_ok) << t;
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 3; ++rep) {
                const Results r = run_all(inputs[t], fields[t]);
                const Results& e = expected[t];
                // The floats are compared as raw bytes because the results must be bit-identical,
                // not merely close.
                if (!r.decoded_ok || !(r.sums == e.sums) || r.lz4 != e.lz4 || r.lz4hc != e.lz4hc || r.zlib != e.zlib ||
                    r.fastest != e.fastest || r.lzo != e.lzo || r.bz2 != e.bz2 || r.lzss != e.lzss ||
                    std::memcmp(r.zfp.data(), e.zfp.data(), r.zfp.size() * 4) != 0)
                    ++mismatches;
            }
        });
    // Joining first ensures that all increments are done before the count is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
