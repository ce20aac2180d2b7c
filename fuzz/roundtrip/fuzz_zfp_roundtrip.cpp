// ZFP: blocks of arbitrary floats under arbitrary parameters and stream
// sizes, encoded and decoded with the same parameters: statuses stay
// documented and no access leaves the stream buffer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

// Six header bytes give the coding parameters and a stream of 1 to 4081 bytes; the rest fills the
// float blocks. Encoding, flush and decoding then run over the same stream buffer. Decoded values
// are not compared with field: only statuses and memory accesses are tested.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    std::int32_t min_bits = data[0] * 17, max_bits = 1 + data[1] * 17;
    if (min_bits > max_bits) min_bits = max_bits;
    const std::int32_t max_prec = 1 + data[2] % 64;
    const std::int32_t min_exp = -1074 + data[3] * 5;
    const std::size_t stream_size = 1 + (static_cast<std::size_t>(data[4]) << 4);
    const bool accuracy = data[5] & 1;
    data += 6;
    size -= 6;
    // A block of 64 floats takes 256 input bytes, and the extra block covers the remainder, so 300
    // bytes give 2 blocks.
    const std::size_t blocks = size / 256 + 1;
    std::vector<float> field(blocks * 64);
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::uint32_t bits = 0;
        // The index wraps round, so short input repeats: with 6 bytes, the second float is built
        // from bytes 4, 5, 0 and 1. At least 6 bytes remain after the header, so the divisor is
        // never zero.
        for (int k = 0; k < 4; ++k) bits = bits << 8 | data[(4 * i + k) % size];
        float f;
        std::memcpy(&f, &bits, 4);
        // Infinities and NaNs become 1.0, so the encoder sees finite values only.
        field[i] = std::isfinite(f) ? f : 1.0f;
    }
    std::int32_t state_size = 0;
    qelsEncodeZfpGetStateSize_32f(&state_size);
    std::vector<std::uint8_t> enc_mem(static_cast<std::size_t>(state_size)), dec_mem(static_cast<std::size_t>(state_size));
    std::vector<std::uint8_t> stream(stream_size);
    auto* enc = reinterpret_cast<QelZfpState*>(enc_mem.data());
    auto* dec = reinterpret_cast<QelZfpState*>(dec_mem.data());
    if (qelsEncodeZfpInit_32f(stream.data(), static_cast<std::int32_t>(stream.size()), enc) != qelStatusOk) __builtin_trap();
    if (accuracy) qelsEncodeZfpSetAccuracy_32f(std::ldexp(1.0, min_exp / 8), enc);
    else qelsEncodeZfpSet_32f(min_bits, max_bits, max_prec, min_exp, enc);
    // Strides are in bytes: 16 for a row of 4 floats, 64 for a layer of 16. A failing block ends
    // encoding, but the flush still runs.
    for (std::size_t b = 0; b < blocks; ++b)
        if (qelsEncodeZfp444_32f(field.data() + 64 * b, 16, 64, enc) != qelStatusOk) break;
    qelsEncodeZfpFlush_32f(enc);
    if (qelsDecodeZfpInit_32f(stream.data(), static_cast<std::int32_t>(stream.size()), dec) != qelStatusOk) __builtin_trap();
    if (accuracy) qelsDecodeZfpSetAccuracy_32f(std::ldexp(1.0, min_exp / 8), dec);
    else qelsDecodeZfpSet_32f(min_bits, max_bits, max_prec, min_exp, dec);
    std::vector<float> out(field.size());
    // Decoding attempts every block even if encoding stopped early, which is why an exhausted
    // stream is an accepted result.
    for (std::size_t b = 0; b < blocks; ++b) {
        const QelStatus s = qelsDecodeZfp444_32f(dec, out.data() + 64 * b, 16, 64);
        if (s != qelStatusOk && s != qelStatusStreamExhausted && s != qelStatusSizeError && s != qelStatusBadArgument)
            __builtin_trap();
        if (s != qelStatusOk) break;
    }
    return 0;
}
