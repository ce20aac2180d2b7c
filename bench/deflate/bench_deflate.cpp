// Deflate compression: our front end (matchers + Huffman coder) at levels
// 1, 6, 9, 19 and 29 against zlib, libdeflate and ISA-L on the same buffers
// in one run. Every stream is raw Deflate; each coder keeps its state object
// between runs and only resets it, as a caller compressing many buffers does.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "deflate/deflate_encoder.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

// One compressor under test: runs once per call and reports its output size.
struct Coder {
    std::string name;
    // Returns the compressed size in bytes. The closures made below hold the source by reference,
    // so the input buffer has to outlive the Coder.
    std::function<std::size_t()> run;
    std::shared_ptr<void> keep;  // state that must outlive run
};

// Builds a coder around one Encoder and one output vector, both shared with the closure, so
// repeated runs reuse them. Nothing is compressed until run is called.
Coder ours(const Bytes& src, int level) {
    auto enc = std::make_shared<qelfmt::deflate::Encoder>();
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    // Room for the input plus an eighth and 1024 bytes: 8000 bytes of input reserve 10024. The
    // clear() in each run keeps this capacity, so output that fits causes no allocation inside the
    // timed call.
    out->reserve(src.size() + src.size() / 8 + 1024);
    return {"ours", [&src, enc, out, level] {
                out->clear();
                enc->init(qelfmt::deflate::Container::raw, level);
                enc->feed(src.data(), src.size(), *out);
                // The size is read only after finish, since the end of the stream is not written
                // before it.
                enc->finish(*out);
                return out->size();
            },
            enc};
}

Coder zlib_level(const Bytes& src, int level) {
    // The deleter calls deflateEnd before delete because zlib allocates its internal state
    // separately from the z_stream itself.
    auto z = std::shared_ptr<z_stream>(new z_stream{}, [](z_stream* p) {
        deflateEnd(p);
        delete p;
    });
    // Negative window bits select raw Deflate: -15 means a 32 KiB window with no zlib header or
    // trailer.
    deflateInit2(z.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream, as the bound depends on its parameters. With that
    // much room, a single deflate call with Z_FINISH can complete the stream.
    auto out = std::make_shared<Bytes>(deflateBound(z.get(), src.size()));
    return {"zlib -" + std::to_string(level), [&src, z, out] {
                // Keeps the allocations and the level but sets total_out back to zero, so the
                // value returned below is the size of this run alone.
                deflateReset(z.get());
                z->next_in = const_cast<Bytef*>(src.data());
                z->avail_in = static_cast<uInt>(src.size());
                z->next_out = out->data();
                z->avail_out = static_cast<uInt>(out->size());
                deflate(z.get(), Z_FINISH);
                return static_cast<std::size_t>(z->total_out);
            },
            z};
}

Coder libdeflate_level(const Bytes& src, int level) {
    // The compressor carries nothing over from one call to the next, so the closure needs no reset
    // step as zlib does.
    auto c = std::shared_ptr<libdeflate_compressor>(libdeflate_alloc_compressor(level), libdeflate_free_compressor);
    auto out = std::make_shared<Bytes>(libdeflate_deflate_compress_bound(c.get(), src.size()));
    return {"libdeflate -" + std::to_string(level), [&src, c, out] {
                return libdeflate_deflate_compress(c.get(), src.data(), src.size(), out->data(), out->size());
            },
            c};
}

Coder isal_level1(const Bytes& src) {
    auto out = std::make_shared<Bytes>(src.size() + src.size() / 8 + 1024);
    // ISA-L does not allocate its own work memory for level 1; the caller supplies it. The closure
    // shares ownership of this buffer, which keeps it alive between runs.
    auto level_buf = std::make_shared<std::vector<std::uint8_t>>(ISAL_DEF_LVL1_DEFAULT);
    return {"isal -1", [&src, out, level_buf] {
                isal_zstream s;
                // Has to come before the assignments below, because it puts defaults into these
                // fields.
                isal_deflate_init(&s);
                s.level = 1;
                s.level_buf = level_buf->data();
                s.level_buf_size = static_cast<std::uint32_t>(level_buf->size());
                s.gzip_flag = IGZIP_DEFLATE;
                // The whole input is handed over at once, so this marks it as the last piece and
                // lets isal_deflate close the final block.
                s.end_of_stream = 1;
                s.flush = NO_FLUSH;
                s.next_in = const_cast<std::uint8_t*>(src.data());
                s.avail_in = static_cast<std::uint32_t>(src.size());
                s.next_out = out->data();
                s.avail_out = static_cast<std::uint32_t>(out->size());
                isal_deflate(&s);
                return static_cast<std::size_t>(s.total_out);
            },
            out};
}

// The coders take turns (see qelbench::measure_turns); each row keeps the
// coder's name and the size its last run produced.
std::vector<Measure> measure_interleaved(std::vector<Coder>& coders, std::size_t bytes, double seconds) {
    // Sized before the closures are made, since they write through references to its elements. The
    // index is captured by value so that each closure keeps its own slot.
    std::vector<Measure> m(coders.size());
    std::vector<std::function<void()>> fns;
    for (std::size_t i = 0; i < coders.size(); ++i) {
        m[i].impl = coders[i].name;
        fns.push_back([&, i] { m[i].out_size = coders[i].run(); });
    }
    // Results come back in the order of fns, which is the order of coders, so index i names the
    // same coder in all three.
    const std::vector<double> mbps = qelbench::measure_turns(bytes, fns, seconds);
    for (std::size_t i = 0; i < coders.size(); ++i) m[i].mbps = mbps[i];
    return m;
}

// For each file and each row of the table, builds fresh coders with ours in front, measures them
// together and reports ours against the rest.
void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    struct Row {
        int level;
        std::vector<std::pair<const char*, int>> peers;  // library, level
    };
    const std::vector<Row> rows = {
        {1, {{"zlib", 1}, {"libdeflate", 1}, {"isal", 1}}},
        {6, {{"zlib", 6}, {"libdeflate", 6}}},
        {9, {{"zlib", 9}, {"libdeflate", 9}, {"libdeflate", 12}}},
        {19, {{"zlib", 9}, {"libdeflate", 12}}},
        {29, {{"zlib", 9}, {"libdeflate", 12}}},
        {qelfmt::deflate::kFastestLevel, {{"isal", 1}, {"zlib", 1}, {"libdeflate", 1}}},
    };
    for (const auto& in : opt.files) {
        const Bytes& src = in.data;
        // The upper limit keeps sizes within the 32-bit counters of zlib and ISA-L: at exactly 1
        // GiB the ISA-L output buffer is 1073741824 + 134217728 + 1024 = 1207960576 bytes, which
        // still fits.
        if (src.empty() || src.size() > (1u << 30)) continue;
        for (const Row& r : rows) {
            std::vector<Coder> coders{ours(src, r.level)};
            for (auto [lib, lv] : r.peers) {
                const std::string l = lib;
                // Any name other than zlib or libdeflate selects ISA-L, where the level from the
                // table is ignored and level 1 is used.
                coders.push_back(l == "zlib" ? zlib_level(src, lv)
                                 : l == "libdeflate" ? libdeflate_level(src, lv)
                                                     : isal_level1(src));
            }
            auto m = measure_interleaved(coders, src.size(), opt.min_seconds);
            // Copied before the erase, which shifts the peers down over the first element.
            const Measure mine = m.front();
            m.erase(m.begin());
            const std::string op = r.level == qelfmt::deflate::kFastestLevel ? std::string("compress fastest (30)")
                                                                             : "compress level " + std::to_string(r.level);
            rep.row("deflate", op, in.name, src.size(), mine, m);
        }
    }
}

// Constructing this object during static initialisation registers the family, so no other code has
// to name run.
qelbench::Registrar reg("deflate", &run);

}  // namespace
