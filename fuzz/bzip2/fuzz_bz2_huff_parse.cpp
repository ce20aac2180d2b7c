// The description parser on arbitrary bytes, fed in pieces: it must stop
// with a documented status and never step outside the state or the source.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int alphabet = 1 + data[0] % 258;
    const std::size_t piece = 1 + data[1] % 16;
    const int symbols = 1 + data[2] * 200;
    data += 3;
    size -= 3;
    std::int32_t state_size = 0;
    qelsDecodeHuffGetSize_BZ2_8u16u(symbols, &state_size);
    std::vector<std::uint8_t> state(static_cast<std::size_t>(state_size));
    auto* st = reinterpret_cast<QelBz2HuffDecodeState*>(state.data());
    qelsDecodeHuffInitSized_BZ2_8u16u(alphabet, st, state_size);
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        std::vector<std::uint8_t> chunk(data + pos, data + pos + n);  // exact bounds for ASan
        const std::uint8_t* src = chunk.data();
        std::int32_t left = static_cast<std::int32_t>(n);
        const QelStatus s = qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &src, &left, st);
        if (s != qelStatusSrcSizeShort && s != qelStatusOk && s != qelStatusDataError) __builtin_trap();
        if (s != qelStatusSrcSizeShort) break;
        if (left != 0) __builtin_trap();
        pos += n;
    }
    return 0;
}
