// High-compression LZ4 against liblz4's LZ4_compress_HC on the same whole
// buffers, at levels 1, 4 and 9: throughput and compressed size. Both sides
// prepare their tables inside the measured call.
#include <lz4.h>
#include <lz4hc.h>

#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    // QelLz4HcTables only points into these two vectors, so they have to outlive it. They are
    // reused for all files and levels.
    std::vector<std::uint32_t> hash(32768), chain(65536);
    QelLz4HcTables tables{hash.data(), chain.data()};
    for (const auto& f : opt.files) {
        const Bytes& in = f.data;
        // This is the largest input liblz4 accepts; above it LZ4_compressBound returns 0 and the
        // buffers below would be empty.
        if (in.empty() || in.size() > 0x7E000000u) continue;
        const auto n = static_cast<std::int32_t>(in.size());
        Bytes ours(static_cast<std::size_t>(LZ4_compressBound(n)));
        Bytes peer(ours.size());
        for (int level : {1, 4, 9}) {
            std::int32_t osize = 0;
            const double mo = qelbench::measure(
                in.size(),
                [&] {
                    // Repeated in each run because the tables still hold entries from the previous
                    // one.
                    qelsEncodeLZ4HCHashTableInit_8u(&tables);
                    std::int32_t len = n;
                    // Goes in as the capacity of the output buffer and comes back as the
                    // compressed size. It has to be reset each run, or the next call would see the
                    // last result as its capacity.
                    osize = static_cast<std::int32_t>(ours.size());
                    qelsEncodeLZ4HC_8u(in.data(), 0, &len, ours.data(), &osize, &tables, nullptr, 0, level);
                },
                opt.min_seconds);
            int psize = 0;
            // Measured on its own after ours has finished, not in alternating turns, so a change
            // in machine load between the two can shift the ratio.
            const double mp = qelbench::measure(
                in.size(),
                [&] {
                    psize = LZ4_compress_HC(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(peer.data()),
                                            n, static_cast<int>(peer.size()), level);
                },
                opt.min_seconds);
            // A block the peer cannot read would make the figures meaningless.
            Bytes back(in.size());
            // LZ4_decompress_safe returns the decoded length, or a negative value on malformed
            // input, so both the count and the bytes are compared. A mismatch adds a note, and the
            // row is still printed.
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(ours.data()), reinterpret_cast<char*>(back.data()),
                                    osize, n) != n ||
                back != in)
                rep.note("lz4hc: block of " + f.name + " does not decode with liblz4");
            rep.row("lz4hc", "encode L" + std::to_string(level), f.name, in.size(),
                    Measure{"ours", mo, static_cast<std::size_t>(osize)},
                    {Measure{"liblz4-HC", mp, static_cast<std::size_t>(psize)}});
        }
    }
}

static qelbench::Registrar reg("lz4hc", &run);

}  // namespace
