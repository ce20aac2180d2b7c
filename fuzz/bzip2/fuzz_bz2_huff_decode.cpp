// Symbol decoding after a description parsed from the input, with random
// destination sizes: statuses stay documented, memory stays in bounds.
#include <cstdint>
#include <vector>

#include "qeldc.h"

// The parser and the decoder share one reader: p, acc and count move on from the first loop to the
// second, because the coded symbols may begin in the middle of a byte that the parser has already
// taken in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int alphabet = 3 + data[0] % 256;
    const std::int32_t room = 1 + data[1] % 64;
    const std::size_t piece = 1 + data[2] % 32;
    std::vector<std::uint8_t> src(data + 3, data + size);
    std::int32_t state_size = 0;
    qelsDecodeHuffGetSize_BZ2_8u16u(100000, &state_size);
    std::vector<std::uint8_t> state(static_cast<std::size_t>(state_size));
    auto* st = reinterpret_cast<QelBz2HuffDecodeState*>(state.data());
    qelsDecodeHuffInitSized_BZ2_8u16u(alphabet, st, state_size);
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    const std::uint8_t* p = src.data();
    const std::uint8_t* end = src.data() + src.size();
    QelStatus s = qelStatusSrcSizeShort;
    while (s == qelStatusSrcSizeShort && p < end) {
        // Recomputed from p each round, so bytes a call did not take are offered again in the next
        // window.
        std::int32_t left = static_cast<std::int32_t>(end - p < static_cast<std::ptrdiff_t>(piece) ? end - p : piece);
        s = qelsUnpackHuffContext_BZ2_8u16u(&acc, &count, &p, &left, st);
    }
    if (s != qelStatusOk) return 0;
    std::vector<std::uint16_t> out(static_cast<std::size_t>(room));
    for (int calls = 0; calls < 100000; ++calls) {
        std::int32_t left = static_cast<std::int32_t>(end - p < static_cast<std::ptrdiff_t>(piece) ? end - p : piece);
        // Goes in as the room in out and comes back changed, so it is reset before each call;
        // every call writes from the start of out.
        std::int32_t cap = room;
        s = qelsDecodeHuff_BZ2_8u16u(&acc, &count, &p, &left, out.data(), &cap, st);
        if (cap < 0 || cap > room) __builtin_trap();
        if (s == qelStatusOk || s == qelStatusDataError) break;
        // Short source ends the run only at the real end of input; before that it just asks for
        // the next window.
        if (s == qelStatusSrcSizeShort && p == end) break;
        if (s != qelStatusSrcSizeShort && s != qelStatusDstSizeShort) __builtin_trap();
    }
    return 0;
}
