// Deflate compression: our front end (matchers + Huffman coder) at levels
// 1, 6, 9, 19 and 29 against zlib, libdeflate and ISA-L on the same buffers
// in one run. Every stream is raw Deflate; each coder keeps its state object
// between runs and only resets it, as a caller compressing many buffers does.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "deflate/deflate_encoder.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

Measure ours(const Bytes& src, int level, double secs) {
    qelfmt::deflate::Encoder enc;
    std::vector<std::uint8_t> out;
    out.reserve(src.size() + src.size() / 8 + 1024);
    const double mbps = qelbench::measure(src.size(), [&] {
        out.clear();
        enc.init(qelfmt::deflate::Container::raw, level);
        enc.feed(src.data(), src.size(), out);
        enc.finish(out);
    }, secs);
    return {"ours", mbps, out.size()};
}

Measure zlib_level(const Bytes& src, int level, double secs) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, src.size()));
    std::size_t size = 0;
    const double mbps = qelbench::measure(src.size(), [&] {
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(src.data());
        z.avail_in = static_cast<uInt>(src.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        size = z.total_out;
    }, secs);
    deflateEnd(&z);
    return {"zlib -" + std::to_string(level), mbps, size};
}

Measure libdeflate_level(const Bytes& src, int level, double secs) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, src.size()));
    std::size_t size = 0;
    const double mbps = qelbench::measure(src.size(), [&] {
        size = libdeflate_deflate_compress(c, src.data(), src.size(), out.data(), out.size());
    }, secs);
    libdeflate_free_compressor(c);
    return {"libdeflate -" + std::to_string(level), mbps, size};
}

Measure isal_level1(const Bytes& src, double secs) {
    Bytes out(src.size() + src.size() / 8 + 1024);
    std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    std::size_t size = 0;
    const double mbps = qelbench::measure(src.size(), [&] {
        isal_zstream s;
        isal_deflate_init(&s);
        s.level = 1;
        s.level_buf = level_buf.data();
        s.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
        s.gzip_flag = IGZIP_DEFLATE;
        s.end_of_stream = 1;
        s.flush = NO_FLUSH;
        s.next_in = const_cast<std::uint8_t*>(src.data());
        s.avail_in = static_cast<std::uint32_t>(src.size());
        s.next_out = out.data();
        s.avail_out = static_cast<std::uint32_t>(out.size());
        isal_deflate(&s);
        size = s.total_out;
    }, secs);
    return {"isal -1", mbps, size};
}

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    for (const auto& in : opt.files) {
        const Bytes& src = in.data;
        if (src.empty() || src.size() > (1u << 30)) continue;
        const double t = opt.min_seconds;
        struct Row {
            int level;
            std::vector<Measure> peers;
        };
        const Measure z1 = zlib_level(src, 1, t), z6 = zlib_level(src, 6, t), z9 = zlib_level(src, 9, t);
        const Measure d1 = libdeflate_level(src, 1, t), d6 = libdeflate_level(src, 6, t),
                      d9 = libdeflate_level(src, 9, t), d12 = libdeflate_level(src, 12, t);
        const Measure i1 = isal_level1(src, t);
        const std::vector<Row> rows = {
            {1, {z1, d1, i1}}, {6, {z6, d6}}, {9, {z9, d9, d12}}, {19, {z9, d12}}, {29, {z9, d12}},
        };
        for (const Row& r : rows)
            rep.row("deflate", "compress level " + std::to_string(r.level), in.name, src.size(),
                    ours(src, r.level, t), r.peers);
    }
}

qelbench::Registrar reg("deflate", &run);

}  // namespace
