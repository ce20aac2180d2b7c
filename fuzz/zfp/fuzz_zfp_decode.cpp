// Decodes arbitrary bytes as a ZFP stream under parameters and a buffer
// size taken from the input; the decoder must stay inside the exact-size
// copy of the stream and inside each destination block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

namespace {

std::int32_t take32(const std::uint8_t*& p, std::size_t& n) {
    std::uint32_t v = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return static_cast<std::int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    std::size_t n = size;
    const std::int32_t sel = take32(p, n);
    std::int32_t min_bits = take32(p, n), max_bits = take32(p, n), max_prec = take32(p, n), min_exp = take32(p, n);
    // Mostly sensible parameters, sometimes anything at all.
    if (sel & 1) {
        max_bits = 9 + static_cast<std::int32_t>(static_cast<std::uint32_t>(max_bits) % 4200);
        min_bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(min_bits) % (max_bits + 1));
        max_prec = 1 + static_cast<std::int32_t>(static_cast<std::uint32_t>(max_prec) % 64);
        min_exp = static_cast<std::int32_t>(static_cast<std::uint32_t>(min_exp) % 400) - 300;
    } else if (sel & 2) {
        // Padding sizes large enough to be skipped over whole words.
        min_bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(min_bits) % 100000);
    }
    if (n == 0) return 0;
    std::vector<std::uint8_t>* stream = new std::vector<std::uint8_t>(p, p + n);
    std::vector<std::uint8_t> state(576);
    auto* st = reinterpret_cast<QelZfpState*>(state.data());
    if (qelsDecodeZfpInit_32f(stream->data(), static_cast<std::int32_t>(stream->size()), st) != qelStatusOk) __builtin_trap();
    qelsDecodeZfpSet_32f(min_bits, max_bits, max_prec, min_exp, st);
    const bool strided = (sel >> 2) & 1;
    std::vector<float> out(strided ? 5 * 6 * 7 : 64);
    for (int b = 0; b < 4096; ++b) {
        const QelStatus s = strided ? qelsDecodeZfp444_32f(st, out.data(), 4 * 7, 4 * 7 * 6)
                                    : qelsDecodeZfp444_32f(st, out.data(), 16, 64);
        if (s == qelStatusStreamExhausted) break;
        if (s != qelStatusOk) __builtin_trap();
    }
    std::uint64_t fetched = 0;
    qelsDecodeZfpGetDecompressedSizeLong_32f(st, &fetched);
    if (fetched > stream->size()) __builtin_trap();
    delete stream;
    return 0;
}
