// The zlib / gzip / raw Deflate front end against streams made by zlib,
// libdeflate, ISA-L and the gzip command, fed whole and in pieces, and on
// truncated and corrupted data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "inflate/inflate_stream.h"
#include "inflate_test_util.h"

namespace {

using inflatetest::Bytes;
using qelfmt::InflateFormat;
using qelfmt::InflateResult;

// Label for failure messages; a value other than raw, zlib or gzip prints as "detect".
const char* fmt_name(InflateFormat f) {
    return f == InflateFormat::raw ? "raw" : f == InflateFormat::zlib ? "zlib" : f == InflateFormat::gzip ? "gzip" : "detect";
}

// One call with the whole input and an output of exactly the right size.
Bytes decode_one_shot(InflateFormat f, const Bytes& comp, std::size_t expect_size, std::string* err = nullptr) {
    Bytes out(expect_size);
    std::size_t n = 0, used = 0;
    std::string e;
    const InflateResult r = qelfmt::inflate_buffer(f, comp.data(), comp.size(), out.data(), out.size(), &n, &used, &e);
    if (err) *err = e;
    // A result other than end, need_output included, becomes the one-byte marker {0xEE}. Callers
    // can compare with the expected bytes directly, but must look at the message to tell which
    // failure it was.
    if (r != InflateResult::end) return Bytes{0xEE};
    // Shrinks to the count the decoder reported, so output that stops early fails the comparison
    // by size instead of being hidden by the zero-filled rest.
    out.resize(n);
    return out;
}

// Feeds input and output in pieces whose sizes come from the generator
// (sizes 0 included); returns the output, or {0xEE} on an error result.
template <class SizeFn>
Bytes decode_pieces(InflateFormat f, const Bytes& comp, SizeFn next_size, std::string* err = nullptr) {
    qelfmt::InflateStream s(f);
    Bytes out;
    std::size_t pos = 0;
    Bytes piece;
    // The bound turns a decoder that stops making progress into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 100000000; ++guard) {
        // The generator is asked once for input and then once for output in each round, an order
        // that generators with a counter or random state depend on. The cap lets a huge request
        // mean "all that is left".
        const std::size_t in_n = std::min(comp.size() - pos, next_size(true));
        // Refilling the whole piece with 0xA5 makes bytes that are counted as produced but were
        // not written show up as wrong data, not as leftovers from the previous round.
        piece.assign(next_size(false), 0xA5);
        std::size_t used = 0, produced = 0;
        const InflateResult r = s.feed(comp.data() + pos, in_n, used, piece.data(), piece.size(), produced);
        EXPECT_LE(used, in_n);
        EXPECT_LE(produced, piece.size());
        // Only consumed bytes advance the position, so input the decoder left over is offered
        // again in the next round, perhaps cut at a different size.
        pos += used;
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(produced));
        if (r == InflateResult::error) {
            if (err) *err = s.error_message();
            return Bytes{0xEE};
        }
        if (r == InflateResult::end && pos == comp.size()) break;
        if (r == InflateResult::end && in_n == comp.size() - pos + used && used == in_n) break;
        // With the input used up, only finish() can tell a complete stream from a truncated one.
        // need_input with bytes left, and need_output, simply go round again with new pieces.
        if (r == InflateResult::need_input && pos == comp.size()) {
            if (s.finish() != InflateResult::end) {
                if (err) *err = s.error_message();
                return Bytes{0xEE};
            }
            break;
        }
    }
    return out;
}

struct Case {
    std::string name;
    Bytes data;
};

// Mixes generated data, a short text, the two smallest sizes and real files. The size test follows
// the push, so at least one real file gets in if there is one, and the loop stops once the set
// holds 15 or more cases.
std::vector<Case> sample_data() {
    std::vector<Case> v;
    for (auto& g : qeltest::generated_set(70000, 7)) v.push_back({g.name, std::move(g.data)});
    v.push_back({"text-small", qeltest::generate(qeltest::Gen::text, 300, 3)});
    // Empty data makes the one-shot decoder work with an output capacity of zero and still reach
    // the end of the stream.
    v.push_back({"empty", {}});
    v.push_back({"one", {0x41}});
    for (auto& f : qeltest::real_files(300000)) {
        v.push_back({f.name, std::move(f.data)});
        if (v.size() > 14) break;
    }
    return v;
}

// Built on the first call and kept for the whole run, so the tests that loop over it share one
// copy and the reference stays valid.
const std::vector<Case>& data_set() {
    static const std::vector<Case> v = sample_data();
    return v;
}

// Decodes once with the format named and once with detection. A failed ASSERT here returns from
// this helper only; the calling test goes on with its next stream.
void expect_decodes(InflateFormat f, const Bytes& comp, const Bytes& orig, const std::string& what) {
    std::string err;
    const Bytes got = decode_one_shot(f, comp, orig.size(), &err);
    ASSERT_TRUE(got == orig) << what << " (" << fmt_name(f) << "): " << err;
    const Bytes got_detect = decode_one_shot(InflateFormat::detect, comp, orig.size(), &err);
    // Raw Deflate has no header to recognise, and its first bytes may look like a wrapper, so the
    // detected result is not compared for raw streams.
    if (f != InflateFormat::raw) {
        ASSERT_TRUE(got_detect == orig) << what << " detect: " << err;
    }
}

TEST(InflateStream, ZlibLevelsStrategiesAndWindows) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Case& c : data_set()) {
        // The window bits follow zlib's convention: negative means raw, 9 to 15 a zlib wrapper,
        // and 16 more a gzip wrapper. So -15, 15 and 31 give the three formats with the same 32
        // KiB window.
        for (int level = 0; level <= 9; ++level)
            for (int wb : {-15, 15, 31})
                expect_decodes(wb < 0 ? InflateFormat::raw : wb > 15 ? InflateFormat::gzip : InflateFormat::zlib,
                               inflatetest::zlib_compress(c.data, level, 0, wb), c.data,
                               c.name + " level " + std::to_string(level));
        // The strategies steer which codes appear: Z_FIXED keeps to the fixed Huffman tables,
        // Z_HUFFMAN_ONLY emits no matches, and Z_RLE emits only matches at distance 1.
        for (int st : strategies)
            for (int level : {1, 6, 9})
                expect_decodes(InflateFormat::zlib, inflatetest::zlib_compress(c.data, level, st), c.data,
                               c.name + " strategy " + std::to_string(st) + " level " + std::to_string(level));
        // Covers windows from 512 bytes (9 bits) to 32 KiB (15 bits). The zlib header states the
        // window size, while the raw stream made with the negated value carries no such hint.
        for (int wb = 9; wb <= 15; ++wb)
            for (int level : {1, 6, 9}) {
                expect_decodes(InflateFormat::zlib, inflatetest::zlib_compress(c.data, level, 0, wb, 9), c.data,
                               c.name + " window bits " + std::to_string(wb));
                expect_decodes(InflateFormat::raw, inflatetest::zlib_compress(c.data, level, Z_FILTERED, -wb, 1),
                               c.data, c.name + " raw window bits " + std::to_string(wb));
            }
    }
}

TEST(InflateStream, LibdeflateAndIsalStreams) {
    // The array order matters: the index is also passed to the compressors as their format number,
    // 0 for raw, 1 for zlib and 2 for gzip.
    const InflateFormat fmts[] = {InflateFormat::raw, InflateFormat::zlib, InflateFormat::gzip};
    for (const Case& c : data_set())
        for (int f = 0; f < 3; ++f) {
            for (int level = 0; level <= 12; ++level)
                expect_decodes(fmts[f], inflatetest::libdeflate_compress(c.data, level, f), c.data,
                               c.name + " libdeflate level " + std::to_string(level));
            for (int level = 0; level <= 3; ++level)
                expect_decodes(fmts[f], inflatetest::isal_compress(c.data, level, f), c.data,
                               c.name + " isa-l level " + std::to_string(level));
        }
}

// Larger inputs make libdeflate emit long codes (two-level tables) and
// blocks with many matches across the 32 KiB window.
TEST(InflateStream, LargeRealFilesStreamedInRandomPieces) {
    for (auto& f : qeltest::real_files(4u << 20)) {
        if (f.data.size() < 100000) continue;
        for (int level : {1, 6, 9}) {
            const Bytes z = inflatetest::zlib_compress(f.data, level);
            // The seed depends only on file size and level, so a failing sequence of pieces
            // repeats on the next run.
            qeltest::Rng rng(f.data.size() + static_cast<unsigned>(level));
            const Bytes got = decode_pieces(InflateFormat::zlib, z, [&](bool input) -> std::size_t {
                // One request in eight is empty, three are small (up to 64 bytes in, 300 out) and
                // four are large. Runs of small pieces followed by large ones make the decoder
                // switch between stopping mid-symbol and decoding long stretches.
                const std::uint32_t k = rng.below(8);
                if (k == 0) return 0;
                if (k < 4) return 1 + rng.below(input ? 64 : 300);
                return 1 + rng.below(input ? 70000 : 200000);
            });
            ASSERT_TRUE(got == f.data) << f.name << " level " << level;
        }
        const Bytes g = inflatetest::libdeflate_compress(f.data, 12, 2);
        qeltest::Rng rng(99);
        // Pieces run from 0 to 39999 bytes, so some output pieces are shorter than the 32 KiB
        // window and others longer. Matches must therefore reach back into output that was handed
        // over in earlier calls.
        const Bytes got = decode_pieces(InflateFormat::gzip, g, [&](bool) -> std::size_t { return rng.below(40000); });
        ASSERT_TRUE(got == f.data) << f.name;
    }
}

// Every byte boundary of input and output: one byte at a time, and every
// two-piece split of the input.
TEST(InflateStream, SmallStreamsSplitAtEveryByte) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 2000, 11);
    const Bytes runs = qeltest::generate(qeltest::Gen::runs, 1500, 12);
    struct S {
        InflateFormat f;
        Bytes comp, orig;
    };
    // Between them the streams cover stored blocks (level 0), fixed codes (Z_FIXED) and ordinary
    // compressed blocks, and all three wrappers.
    std::vector<S> streams = {
        {InflateFormat::zlib, inflatetest::zlib_compress(text, 6), text},
        {InflateFormat::gzip, inflatetest::zlib_compress(runs, 9, 0, 31), runs},
        {InflateFormat::raw, inflatetest::zlib_compress(text, 0, 0, -15), text},
        {InflateFormat::raw, inflatetest::zlib_compress(runs, 6, Z_FIXED, -15), runs},
        {InflateFormat::zlib, inflatetest::libdeflate_compress(text, 12, 1), text},
    };
    for (const S& s : streams) {
        const Bytes bytewise = decode_pieces(s.f, s.comp, [](bool) -> std::size_t { return 1; });
        ASSERT_TRUE(bytewise == s.orig) << fmt_name(s.f);
        // Both ends are included: cut 0 starts with an empty input piece, and a cut at the full
        // size delivers the whole stream in the first call.
        for (std::size_t cut = 0; cut <= s.comp.size(); ++cut) {
            int call = 0;
            // The counter moves only on input requests: the first gets the cut, later ones the
            // rest. The output piece of 1 MiB is larger than any of these results, so only the
            // input split is under test.
            const Bytes two = decode_pieces(s.f, s.comp, [&](bool input) -> std::size_t {
                if (!input) return 1 << 20;
                return call++ == 0 ? cut : std::size_t{1} << 30;
            });
            ASSERT_TRUE(two == s.orig) << fmt_name(s.f) << " cut " << cut;
        }
        // All input is available, so only output room stops the decoder. A Deflate match can be
        // 258 bytes long, so with pieces of 1 to 64 bytes a copy may have to pause and resume,
        // several times for a long one.
        for (std::size_t piece = 1; piece <= 64; ++piece) {
            const Bytes got = decode_pieces(s.f, s.comp, [&](bool input) -> std::size_t { return input ? 1 << 20 : piece; });
            ASSERT_TRUE(got == s.orig) << fmt_name(s.f) << " output piece " << piece;
        }
    }
}

TEST(InflateStream, GzipCommandFilesAndMembers) {
    const std::string dir = ::testing::TempDir();
    const Bytes a = qeltest::generate(qeltest::Gen::text, 50000, 5);
    const Bytes b = qeltest::generate(qeltest::Gen::periodic, 30000, 6);
    const std::string pa = dir + "/qel_inflate_a.txt", pb = dir + "/qel_inflate_b.txt";
    for (auto [p, d] : {std::pair{pa, &a}, std::pair{pb, &b}}) {
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(d->data(), 1, d->size(), f);
        std::fclose(f);
    }
    const std::string gz = dir + "/qel_inflate_ab.gz";
    // The second command appends, giving one file with two gzip members. The first header carries
    // a file name and the second, because of -n, does not; && passes a failure of either command
    // on to the skip below.
    const std::string cmd = "gzip -c -9 " + pa + " > " + gz + " && gzip -c -1 -n " + pb + " >> " + gz;
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "gzip command not available";
    const Bytes comp = qeltest::read_file(gz);
    // Members placed one after another decode to their contents joined, so the expected output is
    // a followed by b.
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    expect_decodes(InflateFormat::gzip, comp, both, "gzip -9 (named) + gzip -1 members");
    qeltest::Rng rng(3);
    ASSERT_TRUE(decode_pieces(InflateFormat::gzip, comp, [&](bool) -> std::size_t { return rng.below(5000); }) == both);
    // Input after the last member is left unconsumed.
    Bytes tail = comp;
    // Zero bytes cannot start another member, as they lack the gzip magic. The decoder has to look
    // at them to know that, yet must not count them as used.
    tail.insert(tail.end(), {0, 0, 0, 0});
    Bytes out(both.size());
    std::size_t n = 0, used = 0;
    ASSERT_EQ(qelfmt::inflate_buffer(InflateFormat::gzip, tail.data(), tail.size(), out.data(), out.size(), &n, &used),
              InflateResult::end);
    EXPECT_EQ(n, both.size());
    EXPECT_EQ(used, comp.size());
    std::remove(pa.c_str());
    std::remove(pb.c_str());
    std::remove(gz.c_str());
}

TEST(InflateStream, GzipHeaderFields) {
    // FEXTRA, FNAME, FCOMMENT and FHCRC, written by zlib's gz header support.
    const Bytes data = qeltest::generate(qeltest::Gen::text, 5000, 8);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One subfield in gzip's layout: the identifier 'A' 'B', the length 2 with its low byte first,
    // then two data bytes.
    unsigned char extra[] = {'A', 'B', 2, 0, 'x', 'y'};
    char name[] = "file.txt", comment[] = "a comment";
    gz_header h{};
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.hcrc = 1;
    // Must come after deflateInit2 and before the first deflate call. zlib keeps the pointer, so h
    // and the arrays it refers to have to live until the header is written.
    ASSERT_EQ(deflateSetHeader(&z, &h), Z_OK);
    Bytes comp(deflateBound(&z, data.size()) + 100);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = comp.data();
    z.avail_out = static_cast<uInt>(comp.size());
    // The output is sized from deflateBound, so a single Z_FINISH call can complete the stream;
    // Z_STREAM_END confirms that it did.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    comp.resize(z.total_out);
    deflateEnd(&z);
    expect_decodes(InflateFormat::gzip, comp, data, "gzip header fields");
    ASSERT_TRUE(decode_pieces(InflateFormat::gzip, comp, [](bool) -> std::size_t { return 1; }) == data);
    Bytes bad = comp;
    // The fixed header takes bytes 0 to 9 and the extra length bytes 10 and 11, so byte 12 is the
    // 'A' of the subfield. It has no effect on the decompressed data, which leaves the header CRC
    // as the check that can notice.
    bad[12] ^= 1;  // inside the extra field: header CRC no longer matches
    std::string err;
    EXPECT_TRUE(decode_one_shot(InflateFormat::gzip, bad, data.size(), &err) == Bytes{0xEE});
    EXPECT_NE(err.find("header CRC"), std::string::npos) << err;
}

TEST(InflateStream, TruncatedStreamsReportTruncation) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 3000, 21);
    for (int wb : {-15, 15, 31}) {
        const InflateFormat f = wb < 0 ? InflateFormat::raw : wb > 15 ? InflateFormat::gzip : InflateFormat::zlib;
        const Bytes comp = inflatetest::zlib_compress(text, 6, 0, wb);
        // Tries every proper prefix, from no input at all to one byte short of the full stream.
        for (std::size_t len = 0; len < comp.size(); ++len) {
            const Bytes cut(comp.begin(), comp.begin() + static_cast<std::ptrdiff_t>(len));
            // The 64 spare bytes rule out a lack of output room as the reason for stopping.
            Bytes out(text.size() + 64);
            std::size_t n = 0;
            std::string err;
            const InflateResult r = qelfmt::inflate_buffer(f, cut.data(), cut.size(), out.data(), out.size(), &n,
                                                           nullptr, &err);
            // A raw stream cut inside the final block's padding bits can still end.
            if (r == InflateResult::end) {
                // Only raw may end early, as it has no trailer. A shortened zlib or gzip stream
                // lacks at least one checksum or length byte, so it must report an error.
                EXPECT_EQ(f, InflateFormat::raw) << len;
                EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)) == text);
                continue;
            }
            ASSERT_EQ(r, InflateResult::error) << fmt_name(f) << " " << len;
            EXPECT_NE(err.find("truncated"), std::string::npos) << err;
            EXPECT_LE(n, text.size());
        }
    }
}

TEST(InflateStream, OutputTooSmall) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 10000, 2);
    const Bytes comp = inflatetest::zlib_compress(text, 6);
    // One byte short, so the decoder has to stop with need_output, which is a separate result from
    // error. What it wrote until then must be a correct prefix of the text.
    Bytes out(text.size() - 1);
    std::size_t n = 0;
    EXPECT_EQ(qelfmt::inflate_buffer(InflateFormat::zlib, comp.data(), comp.size(), out.data(), out.size(), &n),
              InflateResult::need_output);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), text.begin()));
}

// Mutated streams end with an error or a clean end, never outside the
// buffers (the suite runs under AddressSanitizer).
TEST(InflateStream, CorruptedStreamsFailCleanly) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 20000, 31);
    const Bytes comps[] = {inflatetest::zlib_compress(text, 6), inflatetest::zlib_compress(text, 1, Z_FIXED),
                           inflatetest::libdeflate_compress(text, 12, 1)};
    qeltest::Rng rng(5);
    for (const Bytes& comp : comps)
        for (int iter = 0; iter < 300; ++iter) {
            Bytes bad = comp;
            const unsigned flips = 1 + rng.below(4);
            // Flips one to four bits. Two flips may hit the same bit and cancel out, so a clean
            // end is a legitimate outcome.
            for (unsigned k = 0; k < flips; ++k) bad[rng.below(static_cast<std::uint32_t>(bad.size()))] ^= 1u << rng.below(8);
            Bytes out(text.size());
            std::size_t n = 0;
            const InflateResult r =
                qelfmt::inflate_buffer(InflateFormat::zlib, bad.data(), bad.size(), out.data(), out.size(), &n);
            // The Adler-32 check stands behind this: a stream that is accepted must have produced
            // exactly the original text.
            if (r == InflateResult::end) {
                EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)) == text);
            }
            std::string err;
            qeltest::Rng sizes(iter);
            // The result is ignored on purpose; the run exercises the resumable path on damaged
            // data, with piece sizes that repeat for each iteration number.
            decode_pieces(InflateFormat::zlib, bad, [&](bool) -> std::size_t { return sizes.below(3000); }, &err);
        }
}

// Hand-made streams for the errors a real decoder must catch.
TEST(InflateStream, MalformedBlocks) {
    using inflatetest::BitWriter;
    // Each stream is written bit by bit. Plain fields and extra bits go through put and Huffman
    // codes through put_code, because Deflate packs the two in opposite bit orders.
    struct Bad {
        const char* what;
        Bytes stream;
        const char* message;
    };
    std::vector<Bad> cases;
    {
        BitWriter w;
        w.put(1, 1);
        // Every stream here starts with the final-block bit and a two-bit block type; type 3 is
        // reserved.
        w.put(3, 2);
        cases.push_back({"block type 3", w.finish(), "block type"});
    }
    {
        BitWriter w;
        w.put(1, 1);
        w.put(0, 2);
        // Three header bits plus these five fill the first byte, as a stored block's length starts
        // on a byte boundary.
        w.put(0, 5);
        w.put(5, 16);
        // The second field must be the bitwise complement of the length: for 5 that is 0xFFFA, so
        // 0xFFFF cannot match.
        w.put(0xFFFF, 16);
        cases.push_back({"stored length complement", w.finish(), "complement"});
    }
    {
        // Dynamic block whose literal/length code lacks symbol 256: 257
        // lengths, all 8 except 256 = 0 plus... give 256 lengths of 8.
        BitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);   // 257 literal/length codes
        w.put(0, 5);   // 1 distance code
        w.put(15, 4);  // 19 code-length codes
        // code-length code: symbols 8 and 0 with length 1
        const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        // Lengths are sent in this fixed order, three bits each. Symbols 0 and 8 both get length
        // 1, so canonical numbering gives 0 the code 0 and 8 the code 1, which the put_code calls
        // below use.
        for (unsigned i = 0; i < 19; ++i) w.put(order[i] == 8 || order[i] == 0 ? 1 : 0, 3);
        // 256 codes of 8 bits fill the code space exactly, so the table itself is complete and the
        // missing symbol 256 is what remains to be reported.
        for (int i = 0; i < 256; ++i) w.put_code(1, 1);  // length 8
        w.put_code(0, 1);                                 // symbol 256: length 0
        w.put_code(1, 1);                                 // distance: 8 (incomplete but irrelevant)
        // Padding after the bad part keeps the decoder from running out of input and reporting
        // truncation instead.
        for (int i = 0; i < 8; ++i) w.put(0, 8);
        cases.push_back({"no end-of-block code", w.finish(), "end-of-block"});
    }
    {
        // Fixed block: a match at distance 1 before any output.
        BitWriter w;
        w.put(1, 1);
        w.put(1, 2);
        w.put_code(1, 7);  // symbol 257: length 3
        w.put_code(0, 5);  // distance code 0: distance 1
        w.put_code(0, 7);
        for (int i = 0; i < 4; ++i) w.put(0, 8);
        cases.push_back({"distance before the stream start", w.finish(), "too far"});
    }
    {
        // Fixed block: 100 literals, then a match reaching 150 back; fed in
        // pieces the match comes while the history sits in the window.
        BitWriter w;
        w.put(1, 1);
        w.put(1, 2);
        // Fixed codes for literals 0 to 143 are 0x30 plus the value in 8 bits, so 'a' (97) becomes
        // 0x91. The text cycles through 'a' to 't'.
        for (int i = 0; i < 100; ++i) w.put_code(0x30 + 'a' + i % 20, 8);
        w.put_code(1, 7);         // length 3
        // A distance of 193 is within Deflate's 32 KiB limit, so it can only be refused by
        // comparing it with the 100 bytes written so far.
        w.put_code(15, 5);        // distance code 15: 193..256, 6 extra bits
        w.put(0, 6);              // 193
        w.put_code(0, 7);
        for (int i = 0; i < 4; ++i) w.put(0, 8);
        cases.push_back({"distance beyond the history", w.finish(), "too far"});
    }
    {
        // Fixed block with distance code 30.
        BitWriter w;
        w.put(1, 1);
        w.put(1, 2);
        w.put_code(0x30 + 'a', 8);
        w.put_code(1, 7);
        // The fixed distance code has 5-bit patterns for 30 and 31, but neither may occur in a
        // stream. The decoder must reject the symbol itself.
        w.put_code(30, 5);
        for (int i = 0; i < 4; ++i) w.put(0, 8);
        cases.push_back({"fixed distance code 30", w.finish(), "invalid"});
    }
    {
        // Fixed block with literal/length symbol 286 (code 11000110).
        BitWriter w;
        w.put(1, 1);
        w.put(1, 2);
        // Symbols 280 to 287 have the 8-bit codes 0xC0 to 0xC7, so 0xC6 is 286, which has a code
        // but no meaning.
        w.put_code(0xC6, 8);
        for (int i = 0; i < 4; ++i) w.put(0, 8);
        cases.push_back({"fixed symbol 286", w.finish(), "invalid"});
    }
    for (const Bad& c : cases) {
        std::string err;
        // A capacity of 1000 is more than any of these streams can fill, so the marker cannot stem
        // from need_output.
        EXPECT_TRUE(decode_one_shot(InflateFormat::raw, c.stream, 1000, &err) == Bytes{0xEE}) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // The streaming path finds the same error, with any window behind it.
        err.clear();
        EXPECT_TRUE(decode_pieces(InflateFormat::raw, c.stream, [](bool) -> std::size_t { return 1; }, &err) ==
                    Bytes{0xEE})
            << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

TEST(InflateStream, ZlibAndGzipWrapperErrors) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 4000, 9);
    struct Bad {
        InflateFormat f;
        Bytes stream;
        const char* message;
    };
    std::vector<Bad> cases;
    Bytes z = inflatetest::zlib_compress(text, 6);
    Bytes b = z;
    // Changing the second byte by one changes the 16-bit header value by one, so it is no longer a
    // multiple of 31.
    b[1] ^= 1;
    cases.push_back({InflateFormat::zlib, b, "header check"});
    b = z;
    b[0] = 0x87;  // CM 7
    // Keeps the header check valid so that the method check is reached: 0x8700 is 34560, which
    // leaves 26 modulo 31, so the byte becomes 5 and 0x8705 is 31 * 1115.
    b[1] = static_cast<std::uint8_t>(31 - ((0x87 << 8) % 31));
    cases.push_back({InflateFormat::zlib, b, "method"});
    b = z;
    b[0] = 0x78;
    b[1] = 0xBB;  // FDICT with a valid check
    cases.push_back({InflateFormat::zlib, b, "dictionary"});
    b = z;
    b.back() ^= 0x10;
    cases.push_back({InflateFormat::zlib, b, "Adler-32"});
    Bytes g = inflatetest::zlib_compress(text, 6, 0, 31);
    b = g;
    // The gzip trailer is 8 bytes, the CRC-32 and then the length, four bytes each. The sixth byte
    // from the end therefore lies in the CRC.
    b[b.size() - 6] ^= 1;
    cases.push_back({InflateFormat::gzip, b, "CRC-32"});
    b = g;
    // This is the third byte of the length, so 4000 turns into 69536 while the CRC still matches.
    b[b.size() - 2] ^= 1;
    cases.push_back({InflateFormat::gzip, b, "length"});
    b = g;
    b[0] = 0x1e;
    cases.push_back({InflateFormat::gzip, b, "magic"});
    for (const Bad& c : cases) {
        std::string err;
        EXPECT_TRUE(decode_one_shot(c.f, c.stream, text.size(), &err) == Bytes{0xEE}) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(InflateStream, VectorConvenienceAndStreamAfterEnd) {
    const Bytes text = qeltest::generate(qeltest::Gen::runs, 200000, 4);
    const Bytes comp = inflatetest::zlib_compress(text, 9);
    Bytes out;
    std::string err;
    // Unlike inflate_buffer, this call is given no output size; it has to grow the vector to the
    // 200000 bytes itself.
    ASSERT_TRUE(qelfmt::inflate_to_vector(InflateFormat::detect, comp.data(), comp.size(), out, &err)) << err;
    EXPECT_TRUE(out == text);

    qelfmt::InflateStream s(InflateFormat::zlib);
    Bytes buf(text.size());
    std::size_t used = 0, produced = 0;
    Bytes more = comp;
    more.push_back(0x55);
    ASSERT_EQ(s.feed(more.data(), more.size(), used, buf.data(), buf.size(), produced), InflateResult::end);
    EXPECT_EQ(used, comp.size());
    EXPECT_EQ(produced, text.size());
    // The pointer is worked out from the old value of used before the call overwrites it through
    // the reference. Feeding after the end must report end again and take nothing, even with a
    // byte on offer.
    EXPECT_EQ(s.feed(more.data() + used, 1, used, buf.data(), buf.size(), produced), InflateResult::end);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(s.finish(), InflateResult::end);
    EXPECT_EQ(s.total_out(), text.size());
}

}  // namespace

namespace {

// Format detection and the check for another gzip member need two bytes;
// one byte at a time must still make progress.
TEST(InflateStream, DetectAndMembersOneByteAtATime) {
    const Bytes text = qeltest::generate(qeltest::Gen::text, 3000, 17);
    // Two complete gzip members holding the same text at different levels, so the expected output
    // is the text twice.
    Bytes two = inflatetest::zlib_compress(text, 6, 0, 31);
    const Bytes second = inflatetest::zlib_compress(text, 1, 0, 31);
    two.insert(two.end(), second.begin(), second.end());
    Bytes both = text;
    both.insert(both.end(), text.begin(), text.end());
    struct S {
        InflateFormat f;
        Bytes comp, orig;
    };
    // Unlike in expect_decodes, detection of the raw stream is checked here: this one must be
    // recognised as raw from bytes that arrive singly. Detection must also carry on into a second
    // gzip member.
    const S cases[] = {{InflateFormat::detect, inflatetest::zlib_compress(text, 6), text},
                       {InflateFormat::detect, two, both},
                       {InflateFormat::gzip, two, both},
                       {InflateFormat::detect, inflatetest::zlib_compress(text, 6, 0, -15), text}};
    for (const S& c : cases) {
        std::string err;
        // Each call offers one byte at most, so the decoder must keep the first of the two bytes
        // itself; leaving it unconsumed would bring the same single byte back for ever.
        const Bytes got = decode_pieces(c.f, c.comp, [](bool) -> std::size_t { return 1; }, &err);
        EXPECT_TRUE(got == c.orig) << fmt_name(c.f) << " " << err;
    }
}

}  // namespace
