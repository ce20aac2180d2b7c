// LZSS encoding and decoding of whole buffers against zlib level 1 on the
// same data, with our LZO1X beside them as a point of reference: throughput
// and compressed size.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

// Working memory for one encoder and one decoder, made once and used for every file. It is held as
// 64-bit words so that the cast state pointers are 8-byte aligned, and size / 8 + 1 rounds up: 20
// bytes become 3 words, or 24 bytes.
struct States {
    std::unique_ptr<std::uint64_t[]> enc, dec;
    States() {
        std::int32_t size = 0;
        qelsLZSSGetSize_8u(&size);
        enc.reset(new std::uint64_t[static_cast<std::size_t>(size) / 8 + 1]);
        dec.reset(new std::uint64_t[static_cast<std::size_t>(size) / 8 + 1]);
    }
    QelLzssEncodeState* e() { return reinterpret_cast<QelLzssEncodeState*>(enc.get()); }
    QelLzssDecodeState* d() { return reinterpret_cast<QelLzssDecodeState*>(dec.get()); }
};

// One stream for the whole buffer: a single encoder call and the flush.
std::size_t lzss_encode(States& st, const Bytes& in, Bytes& out) {
    // Starting the state afresh on each call keeps matches from reaching into the previous buffer,
    // so repeated timed calls do equal work.
    qelsEncodeLZSSInit_8u(st.e());
    const std::uint8_t* sp = in.data();
    std::uint32_t sl = static_cast<std::uint32_t>(in.size());
    std::uint8_t* dp = out.data();
    std::uint32_t dl = static_cast<std::uint32_t>(out.size());
    qelsEncodeLZSS_8u(&sp, &sl, &dp, &dl, st.e());
    // The encoder has moved dp forward and left the remaining room in dl. The flush continues from
    // both, but takes its room as a signed count.
    std::int32_t fl = static_cast<std::int32_t>(dl);
    qelsEncodeLZSSFlush_8u(&dp, &fl, st.e());
    return static_cast<std::size_t>(dp - out.data());
}

// in_size is passed separately because the caller's buffer has worst-case size and only its first
// in_size bytes are the stream.
std::size_t lzss_decode(States& st, const Bytes& in, std::size_t in_size, Bytes& out) {
    qelsDecodeLZSSInit_8u(st.d());
    const std::uint8_t* sp = in.data();
    std::int32_t sl = static_cast<std::int32_t>(in_size);
    std::uint8_t* dp = out.data();
    std::int32_t dl = static_cast<std::int32_t>(out.size());
    qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, st.d());
    // The decoded size is how far the call moved dp, so a short result shows up as a smaller count
    // and not as an error.
    return static_cast<std::size_t>(dp - out.data());
}

// Our LZO1X table coder, for reference.
struct Lzo {
    std::vector<std::uint64_t> state;
    Lzo() {
        std::uint32_t size = 0;
        qelsEncodeLZOGetSize(0, 0, &size);
        state.assign(size / 8 + 1, 0);
    }
    std::size_t encode(const Bytes& in, Bytes& out) {
        // The table is cleared so that a repeated call finds no positions from the run before.
        // This must precede the init call, whose settings it would otherwise wipe out. Both are
        // part of the timed work.
        std::fill(state.begin(), state.end(), 0);
        auto* s = reinterpret_cast<QelLzoState*>(state.data());
        qelsEncodeLZOInit_8u(0, 0, s);
        std::uint32_t n = static_cast<std::uint32_t>(out.size());
        qelsEncodeLZO_8u(in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &n, s);
        return n;
    }
};

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    States st;
    Lzo lzo;
    for (const auto& f : opt.files) {
        const Bytes& in = f.data;
        if (in.empty()) continue;
        // Room for nine bits per input byte and 16 bytes more: 800 bytes of input get 900 + 16 =
        // 916.
        Bytes comp(in.size() * 9 / 8 + 16);
        std::size_t csize = 0;
        const double enc = qelbench::measure(in.size(), [&] { csize = lzss_encode(st, in, comp); }, opt.min_seconds);

        // compressBound gives zlib's worst case for compress2, so the call cannot run out of room.
        Bytes zcomp(compressBound(static_cast<uLong>(in.size())));
        uLongf zsize = 0;
        const double zenc = qelbench::measure(
            in.size(),
            [&] {
                // zsize is the room on entry and the compressed size on return, so each run has to
                // restore it. The value left by the last run is what the decoder reads below.
                zsize = static_cast<uLongf>(zcomp.size());
                compress2(zcomp.data(), &zsize, in.data(), static_cast<uLong>(in.size()), 1);
            },
            opt.min_seconds);
        Bytes lcomp(in.size() + in.size() / 16 + 64);
        std::size_t lsize = 0;
        const double lenc = qelbench::measure(in.size(), [&] { lsize = lzo.encode(in, lcomp); }, opt.min_seconds);
        rep.row("lzss", "encode", f.name, in.size(), Measure{"ours", enc, csize},
                {Measure{"zlib-1", zenc, static_cast<std::size_t>(zsize)}, Measure{"our-LZO1X", lenc, lsize}});

        // The decoder's room is exactly the original size, so the call ends full.
        Bytes back(in.size());
        std::size_t dsize = 0;
        const double dec = qelbench::measure(in.size(), [&] { dsize = lzss_decode(st, comp, csize, back); },
                                             opt.min_seconds);
        // The length is checked as well as the bytes, because back keeps its full size however
        // little was decoded. Only our LZSS output is compared; the two reference decoders are
        // just timed.
        if (dsize != in.size() || back != in) rep.note("lzss decode mismatch on " + f.name);
        Bytes zback(in.size());
        const double zdec = qelbench::measure(
            in.size(),
            [&] {
                uLongf n = static_cast<uLongf>(zback.size());
                uncompress(zback.data(), &n, zcomp.data(), zsize);
            },
            opt.min_seconds);
        Bytes lback(in.size());
        const double ldec = qelbench::measure(
            in.size(),
            [&] {
                std::uint32_t n = static_cast<std::uint32_t>(lback.size());
                // lcomp and lsize are what the last timed encode left behind, so this measurement
                // has to follow that one.
                qelsDecodeLZOSafe_8u(lcomp.data(), static_cast<std::uint32_t>(lsize), lback.data(), &n);
            },
            opt.min_seconds);
        rep.row("lzss", "decode", f.name, in.size(), Measure{"ours", dec, csize},
                {Measure{"zlib-1", zdec, static_cast<std::size_t>(zsize)}, Measure{"our-LZO1X", ldec, lsize}});
    }
}

static qelbench::Registrar reg("lzss", &run);

}  // namespace
