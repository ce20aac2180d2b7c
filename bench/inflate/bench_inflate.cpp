// Whole zlib streams decoded by our front end, by zlib's uncompress, by
// libdeflate and by ISA-L, on the same buffers in one run.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>

#include "bench.h"
#include "inflate/inflate_stream.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

// Prepares decoder input outside the timed region. compress2 takes the capacity in n and replaces
// it with the actual size, to which the buffer is then cut.
Bytes zlib_stream(const Bytes& data, int level) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level);
    out.resize(n);
    return out;
}

Bytes libdeflate_stream(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
    // The compressor returns the number of bytes written, or 0 if they do not fit; the bound above
    // rules that out.
    out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Decodes the stream once with our decoder and compares the result before any timing, since the
// timed closures ignore return codes. Then it measures the four decoders and reports one row.
void measure_stream(const std::string& op, const qelbench::Input& f, const Bytes& z, qelbench::Reporter& rep,
                    const qelbench::Options& opt, libdeflate_decompressor* ld) {
    const std::size_t n = f.data.size();
    // The buffer has 64 bytes beyond the data, yet each decoder is told that only n are available.
    Bytes out(n + 64);
    std::size_t got = 0;
    // All three conditions count: the stream must reach its end, yield exactly n bytes and match
    // the original. Otherwise a note replaces the row for this file and stream.
    if (qelfmt::inflate_buffer(qelfmt::InflateFormat::zlib, z.data(), z.size(), out.data(), n, &got) !=
            qelfmt::InflateResult::end ||
        got != n || std::memcmp(out.data(), f.data.data(), n) != 0) {
        rep.note("inflate: our decoder failed on " + f.name);
        return;
    }
    // All four take turns on the same buffers.
    const std::vector<double> m = qelbench::measure_turns(n, {
        [&] {
            std::size_t k = 0;
            qelfmt::inflate_buffer(qelfmt::InflateFormat::zlib, z.data(), z.size(), out.data(), n, &k);
            qelbench::keep(out.data());
        },
        [&] {
            // uncompress reads the capacity from k and overwrites it with the decoded size, so it
            // has to be set again on each call.
            uLongf k = static_cast<uLongf>(n);
            uncompress(out.data(), &k, z.data(), static_cast<uLong>(z.size()));
            qelbench::keep(out.data());
        },
        [&] {
            std::size_t k = 0;
            libdeflate_zlib_decompress(ld, z.data(), z.size(), out.data(), n, &k);
            qelbench::keep(out.data());
        },
        [&] {
            inflate_state st;
            isal_inflate_init(&st);
            // Must follow isal_inflate_init, which selects raw Deflate. ISAL_ZLIB makes the
            // decoder handle the zlib header and checksum around the data.
            st.crc_flag = ISAL_ZLIB;
            st.next_in = const_cast<std::uint8_t*>(z.data());
            st.avail_in = static_cast<std::uint32_t>(z.size());
            st.next_out = out.data();
            st.avail_out = static_cast<std::uint32_t>(n);
            isal_inflate(&st);
            qelbench::keep(out.data());
        }}, opt.min_seconds);
    const double ours = m[0], zl = m[1], ldm = m[2], is = m[3];
    // The size column holds the compressed input, the same for all four, because decoding produces
    // no compressed size of its own.
    rep.row("inflate", op, f.name, n, Measure{"ours", ours, z.size()},
            {Measure{"zlib-uncompress", zl, z.size()}, Measure{"libdeflate", ldm, z.size()},
             Measure{"isal_inflate", is, z.size()}});
}

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    for (const qelbench::Input& f : opt.files) {
        if (f.data.empty()) continue;
        measure_stream("zlib-6 stream", f, zlib_stream(f.data, 6), rep, opt, ld);
    }
    // A second pass over the files, so that all rows for zlib streams come before those for
    // libdeflate streams. Both passes share one decompressor.
    for (const qelbench::Input& f : opt.files) {
        if (f.data.empty()) continue;
        measure_stream("libdeflate-9 stream", f, libdeflate_stream(f.data, 9), rep, opt, ld);
    }
    libdeflate_free_decompressor(ld);
}

qelbench::Registrar reg("inflate", &run);

}  // namespace
