// LZSS: random data through the encoder in random pieces with random room,
// then the decoder in random pieces: the bytes must come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeldc.h"

// Three header bytes set the piece sizes: 1 to 3316 bytes for encoder input, 1 to 1276 for encoder
// room and 1 to 1786 for decoder input. The encoder state carries the stream across pieces, its
// output gathers in packed, and the flush must follow the last piece before decoding starts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t in_piece = 1 + data[0] * 13, out_room = 1 + data[1] * 5, dec_piece = 1 + data[2] * 7;
    const std::vector<std::uint8_t> src(data + 3, data + size);
    std::int32_t state_size = 0;
    qelsLZSSGetSize_8u(&state_size);
    std::vector<std::uint8_t> enc_mem(static_cast<std::size_t>(state_size)), dec_mem(static_cast<std::size_t>(state_size));
    auto* enc = reinterpret_cast<QelLzssEncodeState*>(enc_mem.data());
    auto* dec = reinterpret_cast<QelLzssDecodeState*>(dec_mem.data());
    if (qelsEncodeLZSSInit_8u(enc) != qelStatusOk) __builtin_trap();
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> room(out_room);
    std::size_t pos = 0;
    int guard = 0;
    while (pos < src.size()) {
        std::vector<std::uint8_t> piece(src.begin() + static_cast<std::ptrdiff_t>(pos),
                                        src.begin() + static_cast<std::ptrdiff_t>(std::min(src.size(), pos + in_piece)));
        const std::uint8_t* p = piece.data();
        std::uint32_t left = static_cast<std::uint32_t>(piece.size());
        // One piece may need many calls when room is small. Each call moves p and left forward,
        // while d and r start over on the same room, so its output has to be appended to packed
        // before the next call.
        while (left > 0) {
            std::uint8_t* d = room.data();
            std::uint32_t r = static_cast<std::uint32_t>(room.size());
            const QelStatus s = qelsEncodeLZSS_8u(&p, &left, &d, &r, enc);
            if (s != qelStatusOk && s != qelStatusDstSizeShort) __builtin_trap();
            packed.insert(packed.end(), room.data(), d);
            // The counter is shared with the flush loop and turns an encoder that makes no
            // progress into a trap instead of an endless loop.
            if (++guard > 10000000) __builtin_trap();
        }
        pos += piece.size();
    }
    while (true) {
        std::uint8_t* d = room.data();
        std::int32_t r = static_cast<std::int32_t>(room.size());
        const QelStatus s = qelsEncodeLZSSFlush_8u(&d, &r, enc);
        // Output is appended before the status is tested, because a call that reports a short
        // destination may have delivered bytes too.
        packed.insert(packed.end(), room.data(), d);
        if (s == qelStatusOk) break;
        if (s != qelStatusDstSizeShort || ++guard > 10000000) __builtin_trap();
    }
    if (qelsDecodeLZSSInit_8u(dec) != qelStatusOk) __builtin_trap();
    // The 64 spare bytes leave room for output beyond the source length, which the final
    // comparison tolerates by checking only the first src.size() bytes.
    std::vector<std::uint8_t> out(src.size() + 64);
    std::uint8_t* o = out.data();
    for (std::size_t at = 0; at < packed.size(); at += dec_piece) {
        std::vector<std::uint8_t> piece(packed.begin() + static_cast<std::ptrdiff_t>(at),
                                        packed.begin() + static_cast<std::ptrdiff_t>(std::min(packed.size(), at + dec_piece)));
        const std::uint8_t* p = piece.data();
        std::int32_t left = static_cast<std::int32_t>(piece.size());
        // o keeps advancing across calls, so the remaining room is worked out afresh for each
        // piece.
        std::int32_t r = static_cast<std::int32_t>(out.data() + out.size() - o);
        const QelStatus s = qelsDecodeLZSS_8u(&p, &left, &o, &r, dec);
        if (s != qelStatusOk && s != qelStatusDstSizeShort) __builtin_trap();
    }
    const std::size_t produced = static_cast<std::size_t>(o - out.data());
    // Padding bits of the last byte may decode as nothing at all; the data
    // itself must come back exactly.
    if (produced < src.size() || std::memcmp(out.data(), src.data(), src.size()) != 0) __builtin_trap();
    return 0;
}
