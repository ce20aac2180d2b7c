// LZO1X: both our coders against lzo1x_1_compress, and our checking and
// trusting decoders against liblzo2's safe and plain decoders, on the same
// buffers in one run.
#include <lzo/lzo1x.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    // liblzo2 requires lzo_init to succeed before its other calls, so a failure skips the whole
    // group, our own coders included, and leaves a note in the report.
    if (lzo_init() != LZO_E_OK) {
        rep.note("lzo_init failed; LZO1X skipped");
        return;
    }
    std::uint32_t state_size = 0;
    qelsEncodeLZOGetSize(0, 0, &state_size);
    std::vector<std::uint8_t> state(state_size);
    std::vector<std::uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
    for (const auto& in : opt.files) {
        const Bytes& src = in.data;
        // An empty file has nothing to time, and both libraries' lengths are cast to 32 bits
        // below, so larger inputs are passed over.
        if (src.empty() || src.size() > 0xFFFFFFF0u) continue;
        const std::size_t n = src.size();
        // Data that does not compress makes an LZO1X stream longer than its input. For n = 1600
        // the room is 1600 + 100 + 64 + 3 = 1767 bytes.
        const std::size_t cap = n + n / 16 + 64 + 3;
        Bytes ours_enc(cap), peer_enc(cap), out(n + 64);

        // Both coders and the peer take turns on the same buffers. Each coder
        // has its own state whose table starts clear; repeating a call on the
        // same data then repeats its stream, so every timed call does the
        // same work.
        lzo_uint peer_len = 0;
        std::uint32_t len[2] = {0, 0};
        std::vector<std::uint8_t> states[2] = {state, state};
        Bytes encs[2] = {ours_enc, ours_enc};
        const QelLzoMethod methods[2] = {0u, 2u};
        std::vector<std::function<void()>> coders;
        for (int i = 0; i < 2; ++i) {
            // The lambda runs after this iteration has ended, so i and st are captured by value.
            // Everything taken by reference is declared outside the loop and outlives coders.
            auto* st = reinterpret_cast<QelLzoState*>(states[i].data());
            std::memset(states[i].data(), 0, states[i].size());
            qelsEncodeLZOInit_8u(methods[i], 0, st);
            coders.push_back([&, i, st] {
                // The length is the room on entry and the stream's size on return, so it has to be
                // set again before each call. Otherwise a repeat would be offered only the size of
                // the last stream.
                len[i] = static_cast<std::uint32_t>(cap);
                qelsEncodeLZO_8u(src.data(), static_cast<std::uint32_t>(n), encs[i].data(), &len[i], st);
            });
        }
        coders.push_back([&] {
            peer_len = cap;
            lzo1x_1_compress(src.data(), n, peer_enc.data(), &peer_len, wrk.data());
        });
        // Results come back in the order the coders were pushed: 0 and 1 are ours, 2 is the peer.
        const std::vector<double> enc_mbps = qelbench::measure_turns(n, coders, opt.min_seconds);
        // Trimming to the stream's length lets the decoders below take enc.size() as their input
        // size.
        peer_enc.resize(peer_len);
        for (int i = 0; i < 2; ++i)
            rep.row("lzo", i == 0 ? "encode table coder" : "encode block coder", in.name, n,
                    Measure{"ours", enc_mbps[i], len[i]}, {Measure{"lzo1x_1_compress", enc_mbps[2], peer_len}});
        // The decoders get the stream of the first coder, method 0; the second coder's stream is
        // only measured for size and speed.
        const Bytes ours_stream(encs[0].begin(), encs[0].begin() + len[0]);

        // Decoders on the peer's stream and on ours.
        for (int which = 0; which < 2; ++which) {
            const Bytes& enc = which == 0 ? peer_enc : ours_stream;
            const std::string label = in.name + (which == 0 ? " (lzo1x_1)" : " (ours)");
            std::uint32_t got = 0;
            lzo_uint pl = 0;
            const auto [safe, peer_safe] = qelbench::measure_turns(n, [&] {
                got = static_cast<std::uint32_t>(n);
                qelsDecodeLZOSafe_8u(enc.data(), static_cast<std::uint32_t>(enc.size()), out.data(), &got);
                qelbench::keep(out.data());
            }, [&] {
                pl = n;
                lzo1x_decompress_safe(enc.data(), enc.size(), out.data(), &pl, nullptr);
                qelbench::keep(out.data());
            }, opt.min_seconds);
            // got and pl hold what the last run of each checking decoder returned. The comparison
            // must come before the next measurement, which overwrites both.
            if (got != n || pl != n) rep.note("decode length mismatch on " + label);
            rep.row("lzo", "decode safe", label, n, Measure{"ours", safe, enc.size()},
                    {Measure{"lzo1x_decompress_safe", peer_safe, enc.size()}});
            const auto [fast, peer_fast] = qelbench::measure_turns(n, [&] {
                got = static_cast<std::uint32_t>(n);
                qelsDecodeLZO_8u(enc.data(), static_cast<std::uint32_t>(enc.size()), out.data(), &got);
                qelbench::keep(out.data());
            }, [&] {
                pl = n;
                // lzo1x_decompress does not check bounds, so it must be given only intact streams
                // and an output with room for n bytes.
                lzo1x_decompress(enc.data(), enc.size(), out.data(), &pl, nullptr);
                qelbench::keep(out.data());
            }, opt.min_seconds);
            rep.row("lzo", "decode trusting", label, n, Measure{"ours", fast, enc.size()},
                    {Measure{"lzo1x_decompress", peer_fast, enc.size()}});
        }
    }
}

qelbench::Registrar reg("lzo", &run);

}  // namespace
