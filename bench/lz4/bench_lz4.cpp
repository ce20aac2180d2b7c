// LZ4 block codec against liblz4 on the same buffers: the default and the
// accelerated encoder (acceleration 2 and 8) and the decoder, on whole files
// and on 64 KiB blocks, with compressed sizes side by side.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

constexpr std::size_t kBlock = 64 * 1024;

struct Chunks {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
};

// Cuts n bytes into spans of block bytes, the last one taking the remainder: 150000 with 65536
// gives (0, 65536), (65536, 65536) and (131072, 18928). With block equal to n there is one span.
// The block size must not be zero, or the offset would never advance.
Chunks split(std::size_t n, std::size_t block) {
    Chunks c;
    for (std::size_t o = 0; o < n; o += block) c.spans.push_back({o, std::min(block, n - o)});
    return c;
}

// Worst case of a block made of literals only: a token, the n bytes, the extra length bytes and 16
// spare. For n = 1000 that is 1 + 1000 + 1240 / 255 + 16 = 1021, with the division rounded down to
// 4.
std::size_t bound(std::size_t n) { return 1 + n + (n + 240) / 255 + 16; }

using qelbench::measure_turns;

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    // Work memory for our encoder, in bytes, allocated once and passed to every encode call for
    // all files and blocks.
    std::vector<std::uint8_t> table(16384);
    for (const auto& in : opt.files) {
        // The upper limit keeps each length within a signed 32-bit integer, the type both codecs
        // take.
        if (in.data.size() < 64 || in.data.size() > 0x7FFFFF00u) continue;
        const std::uint8_t* src = in.data.data();
        const std::size_t n = in.data.size();
        // The first pass treats the file as a single block, the second cuts it into independent 64
        // KiB blocks.
        for (std::size_t block : {n, kBlock}) {
            const Chunks ch = split(n, block);
            const std::string where = block == n ? "whole" : "64K blocks";
            // Each block has its own token and length bytes, so 16 bytes per span are added to the
            // bound for the whole input. The peer's buffer has the same size.
            Bytes ours(bound(n) + ch.spans.size() * 16), peer(ours.size());
            std::vector<std::int32_t> ours_len(ch.spans.size()), peer_len(ch.spans.size());
            std::size_t ours_total = 0, peer_total = 0;

            // Packs the compressed blocks back to back. Nothing in the buffer marks where one
            // ends, so ours_len records each length for the decoders further down.
            auto encode_ours = [&](int accel) {
                std::size_t out = 0;
                for (std::size_t k = 0; k < ch.spans.size(); ++k) {
                    std::int32_t len = 0;
                    const auto [o, l] = ch.spans[k];
                    // Acceleration 1 stands for the default encoder, which has its own entry point
                    // without that parameter.
                    if (accel == 1)
                        qelsEncodeLZ4_8u(src + o, static_cast<std::int32_t>(l), ours.data() + out, &len, table.data());
                    else
                        qelsEncodeLZ4Fast_8u(src + o, static_cast<std::int32_t>(l), ours.data() + out, &len,
                                             table.data(), accel);
                    ours_len[k] = len;
                    out += static_cast<std::size_t>(len);
                }
                ours_total = out;
            };
            // The counterpart for liblz4, with the same spans and packing. It also passes the room
            // left in the buffer, which shrinks as out grows.
            auto encode_peer = [&](int accel) {
                std::size_t out = 0;
                for (std::size_t k = 0; k < ch.spans.size(); ++k) {
                    const auto [o, l] = ch.spans[k];
                    const int cap = static_cast<int>(peer.size() - out);
                    const int len = accel == 1 ? LZ4_compress_default(reinterpret_cast<const char*>(src + o),
                                                                      reinterpret_cast<char*>(peer.data() + out),
                                                                      static_cast<int>(l), cap)
                                               : LZ4_compress_fast(reinterpret_cast<const char*>(src + o),
                                                                   reinterpret_cast<char*>(peer.data() + out),
                                                                   static_cast<int>(l), cap, accel);
                    peer_len[k] = len;
                    out += static_cast<std::size_t>(len);
                }
                peer_total = out;
            };

            for (int accel : {1, 2, 8}) {
                // The closures leave their totals in ours_total and peer_total, so the row below
                // shows the sizes from the last run.
                const auto [mo, mp] =
                    measure_turns(n, [&] { encode_ours(accel); }, [&] { encode_peer(accel); }, opt.min_seconds);
                const std::string op = accel == 1 ? "encode default " + where
                                                  : "encode fast a=" + std::to_string(accel) + " " + where;
                rep.row("lz4", op, in.name, n, Measure{"ours", mo, ours_total},
                        {Measure{accel == 1 ? "LZ4_compress_default" : "LZ4_compress_fast", mp, peer_total}});
            }

            // Decoding the same blocks (ours, default encoder) with both.
            encode_ours(1);
            Bytes back(n + 64);
            auto decode_ours = [&] {
                std::size_t in_off = 0;
                for (std::size_t k = 0; k < ch.spans.size(); ++k) {
                    // Passed by pointer, so it is set afresh for each block to the original length
                    // of that block.
                    std::int32_t cap = static_cast<std::int32_t>(ch.spans[k].second);
                    qelsDecodeLZ4_8u(ours.data() + in_off, ours_len[k], back.data() + ch.spans[k].first, &cap);
                    // Input and output advance differently: the source offset is the running sum
                    // of compressed lengths, while the destination comes from the span.
                    in_off += static_cast<std::size_t>(ours_len[k]);
                }
                qelbench::keep(back.data());
            };
            // Reads our compressed blocks rather than the peer's, so both decoders work on
            // identical input.
            auto decode_peer = [&] {
                std::size_t in_off = 0;
                for (std::size_t k = 0; k < ch.spans.size(); ++k) {
                    LZ4_decompress_safe(reinterpret_cast<const char*>(ours.data() + in_off),
                                        reinterpret_cast<char*>(back.data() + ch.spans[k].first), ours_len[k],
                                        static_cast<int>(ch.spans[k].second));
                    in_off += static_cast<std::size_t>(ours_len[k]);
                }
                qelbench::keep(back.data());
            };
            const auto [dmo, dmp] = measure_turns(n, decode_ours, decode_peer, opt.min_seconds);
            // Both sides show ours_total because they decoded the same bytes.
            rep.row("lz4", "decode " + where, in.name, n, Measure{"ours", dmo, ours_total},
                    {Measure{"LZ4_decompress_safe", dmp, ours_total}});
        }
    }
}

const qelbench::Registrar reg("lz4", &run);

}  // namespace
