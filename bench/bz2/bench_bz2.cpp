// .bz2 files: our front end on the library's stages against libbz2.
#include <bzlib.h>

#include <algorithm>
#include <functional>

#include "bench.h"
#include "bz2/bz2_stream.h"

namespace {

using qelbench::measure_turns;

// For each non-empty input, times compression and then decompression. The order is fixed: each
// decoder reads the stream its own encoder left behind in the last timed run.
void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    for (const auto& in : opt.files) {
        const auto& src = in.data;
        if (src.empty()) continue;
        // libbz2 asks for the input size plus 1% plus 600 bytes in the worst case; 2% plus 1024
        // clears that, so 900000 bytes get 919024.
        std::vector<std::uint8_t> ours, peer(src.size() + src.size() / 50 + 1024);
        unsigned int peer_len = 0;
        const auto [c_ours, c_peer] = measure_turns(
            src.size(), [&] { ours = qelfmt::bz2::compress(src.data(), src.size(), 9); },
            [&] {
                // libbz2 reads the capacity from here and writes the compressed length back, so it
                // has to be set again before each run.
                peer_len = static_cast<unsigned int>(peer.size());
                BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(peer.data()), &peer_len,
                                         const_cast<char*>(reinterpret_cast<const char*>(src.data())),
                                         static_cast<unsigned int>(src.size()), 9, 0, 0);
            },
            opt.min_seconds);
        rep.row("bz2", "compress -9", in.name, src.size(), {"ours", c_ours, ours.size()},
                {{"libbz2", c_peer, peer_len}});
        std::vector<std::uint8_t> out;
        out.reserve(src.size());
        std::string err;
        std::vector<std::uint8_t> pout(src.size() + 16);
        const auto [d_ours, d_peer] = measure_turns(
            src.size(),
            [&] {
                // clear() keeps the reserved capacity, so a run starts empty without giving up
                // that memory.
                out.clear();
                qelfmt::bz2::decompress(ours.data(), ours.size(), out, &err);
            },
            [&] {
                unsigned int len = static_cast<unsigned int>(pout.size());
                BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(pout.data()), &len,
                                           reinterpret_cast<char*>(peer.data()), peer_len, 0, 0);
            },
            opt.min_seconds);
        // The sizes given are the compressed ones, so that write_svg gets a real compression ratio
        // for decoders too.
        rep.row("bz2", "decompress", in.name, src.size(), {"ours", d_ours, ours.size()},
                {{"libbz2", d_peer, peer_len}});
        if (out != src) rep.note("round trip mismatch on " + in.name + ": " + err);
    }
}

qelbench::Registrar reg("bz2", &run);

}  // namespace
