// The fastest Deflate level against ISA-L level 1, zlib -1 and libdeflate -1
// on the same buffers: throughput of uncompressed data and compressed size.
// "fixed" codes with the fixed code; "sampled" gathers statistics over the
// first 16 KiB, builds the tables and header and then codes everything, all
// inside the timed region. Ours uses an 8192-entry head table (ISA-L level 1
// hashes into 8192 entries too) and a 32 KiB window. Every implementation
// writes raw Deflate, in one call over the whole buffer.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

// Serves both as the window size passed to the matcher and, negated, as the starting value of the
// head table.
constexpr std::uint32_t kWindow = 32768;
constexpr std::uint32_t kHash = 1u << 13;
constexpr std::size_t kSample = 1u << 14;

// Work memory for our coder, kept across runs and files so that its allocation stays out of the
// timed calls. Each run resets what it depends on.
struct Ours {
    std::vector<std::int32_t> head = std::vector<std::int32_t>(kHash);
    // Deflate has 286 literal/length symbols (256 literals, end of block, 29 lengths) and 30
    // distance symbols. In lit, the upper 16 bits of an entry are read below as the code length.
    std::uint32_t lit[286], dist[30], lit_stat[286], dist_stat[30];
    std::uint8_t header[600];

    // Returns the compressed size, end-of-block and padding included.
    std::size_t run(const Bytes& in, Bytes& out, bool sampled) {
        // Position 0 is a real position, so zero cannot mark an unused entry. With -32768, an
        // unused entry lies a full window before the start of the input.
        std::fill(head.begin(), head.end(), -static_cast<std::int32_t>(kWindow));
        std::uint32_t header_bits = 0;
        if (sampled) {
            // Cleared so that counts from an earlier run or file do not shape this run's codes.
            std::fill(lit_stat, lit_stat + 286, 0);
            std::fill(dist_stat, dist_stat + 30, 0);
            const std::uint8_t* p = in.data();
            // Shorter inputs are sampled whole: 5000 bytes give rem = 5000, while 100000 bytes
            // give 16384.
            std::uint32_t rem = static_cast<std::uint32_t>(std::min(in.size(), kSample)), idx = 0;
            qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, kWindow, head.data(), kHash, lit_stat, dist_stat, 2);
            qelsDeflateLZ77FastestGenHuffTable_8u(lit_stat, dist_stat, lit, dist);
            std::uint32_t bytes = 0;
            qelsDeflateLZ77FastestGenHeader_8u(lit, dist, header, &bytes, &header_bits);
            // The statistics pass used the same head table, and coding starts over at index 0, so
            // positions left from the sample have to go.
            std::fill(head.begin(), head.end(), -static_cast<std::int32_t>(kWindow));
        }
        const std::uint8_t* p = in.data();
        std::uint32_t rem = static_cast<std::uint32_t>(in.size()), idx = 0, di = 0;
        // The first three bits of the block, low bit first: the final-block flag, then the two-bit
        // type. Dynamic codes give 1 + (2 << 1) = 5 and the fixed code 1 + (1 << 1) = 3; bc = 3
        // says that three bits are waiting.
        std::uint16_t bb = sampled ? 5 : 3;
        std::uint32_t bc = 3;
        qelsDeflateLZ77FastestPrecompHeader_8u(&p, &rem, &idx, p, kWindow, head.data(), kHash, &bb, &bc, out.data(),
                                               static_cast<std::uint32_t>(out.size()), &di,
                                               sampled ? lit : nullptr, sampled ? dist : nullptr,
                                               sampled ? header : nullptr, header_bits, 2);
        // Length of the end-of-block code, symbol 256: taken from the generated table, or 7 bits
        // in the fixed code.
        const std::uint32_t eob = sampled ? (lit[256] >> 16) : 7;
        // Adds the pending bits and the end-of-block code to the di whole bytes, rounding up. With
        // bc = 3 and eob = 7, ten bits give (3 + 7 + 7) / 8 = 2 bytes.
        return di + (bc + eob + 7) / 8;
    }
};

// Sets up a new stream on each call but borrows the level buffer from the caller, so no work
// memory is allocated while the clock runs. The format stays at raw Deflate, the default after
// isal_deflate_init.
std::size_t isal_level1(const Bytes& in, Bytes& out, std::vector<std::uint8_t>& level_buf) {
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = level_buf.data();
    s.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    s.next_in = const_cast<std::uint8_t*>(in.data());
    s.avail_in = static_cast<std::uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    isal_deflate(&s);
    return s.total_out;
}

// Expects a stream already set up by deflateInit2. The reset keeps its level and raw format and
// clears total_out, so the result covers this call only.
std::size_t zlib_level1(const Bytes& in, Bytes& out, z_stream& z) {
    deflateReset(&z);
    z.next_in = const_cast<std::uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    return z.total_out;
}

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    Ours ours;
    std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_LARGE);
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    libdeflate_compressor* ld = libdeflate_alloc_compressor(1);
    for (const auto& f : opt.files) {
        const Bytes& in = f.data;
        if (in.empty()) continue;
        // All five coders write into this one buffer and overwrite each other, so only their sizes
        // survive. A 1000-byte file gets 3024 bytes; the fixed code spends at most 9 bits on a
        // literal, which leaves ample room.
        Bytes out(2 * in.size() + 1024);
        std::size_t sz_fixed = 0, sz_sampled = 0, sz_isal = 0, sz_zlib = 0, sz_ld = 0;
        // The order of these closures fixes the meaning of m[0] to m[4] below. They run for 3
        // rounds instead of the default 4.
        const std::vector<double> m = qelbench::measure_turns(
            in.size(),
            {[&] { sz_fixed = ours.run(in, out, false); }, [&] { sz_sampled = ours.run(in, out, true); },
             [&] { sz_isal = isal_level1(in, out, level_buf); }, [&] { sz_zlib = zlib_level1(in, out, z); },
             [&] { sz_ld = libdeflate_deflate_compress(ld, in.data(), in.size(), out.data(), out.size()); }},
            opt.min_seconds, 3);
        const double m_fixed = m[0], m_sampled = m[1], m_isal = m[2], m_zlib = m[3], m_ld = m[4];
        const std::vector<Measure> peers = {{"isal-1", m_isal, sz_isal}, {"zlib-1", m_zlib, sz_zlib},
                                            {"libdeflate-1", m_ld, sz_ld}};
        // Both rows share the one set of peer figures, as all five coders took turns in the same
        // measurement.
        rep.row("deflate_fastest", "sampled code", f.name, in.size(), {"ours", m_sampled, sz_sampled}, peers);
        rep.row("deflate_fastest", "fixed code", f.name, in.size(), {"ours", m_fixed, sz_fixed}, peers);
    }
    // Released only after the last file, because the zlib stream and the libdeflate compressor
    // serve every file.
    deflateEnd(&z);
    libdeflate_free_compressor(ld);
}

static qelbench::Registrar reg("deflate_fastest", &run);

}  // namespace
