// Zero-run decoder on arbitrary symbols with arbitrary capacities, inside
// exactly sized buffers; what it decodes must re-encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::int32_t cap = 1 + (data[0] | (data[1] << 8)) % 4096;
    std::vector<std::uint16_t> sym((size - 2) / 2);
    if (sym.empty()) return 0;
    for (std::size_t i = 0; i < sym.size(); ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        sym[i] = v % 4 == 0 ? v : static_cast<std::uint16_t>(v % 3);  // mostly run digits
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(cap));
    const std::uint16_t* p = sym.data();
    std::int32_t left = static_cast<std::int32_t>(sym.size());
    for (int calls = 0; left > 0 && calls < 64; ++calls) {
        std::int32_t n = cap;
        const std::int32_t before = left;
        const QelStatus st = qelsDecodeZ1Z2_BZ2_16u8u(&p, &left, out.data(), &n);
        if (st != qelStatusOk && st != qelStatusDstSizeShort) std::abort();
        if (n < 0 || n > cap) std::abort();
        if (n > 0) {
            // Re-encode: zero bytes and values v + 1 must come back as bytes.
            std::vector<std::uint16_t> again(static_cast<std::size_t>(n));
            std::vector<std::uint32_t> freq(258);
            const std::uint8_t* q = out.data();
            std::int32_t qn = n, m = n;
            if (qelsEncodeZ1Z2_BZ2_8u16u(&q, &qn, again.data(), &m, freq.data()) != qelStatusOk) std::abort();
            std::vector<std::uint8_t> back(static_cast<std::size_t>(n));
            const std::uint16_t* r = again.data();
            std::int32_t rn = m, bn = n;
            if (qelsDecodeZ1Z2_BZ2_16u8u(&r, &rn, back.data(), &bn) != qelStatusOk || bn != n ||
                std::memcmp(back.data(), out.data(), static_cast<std::size_t>(n)) != 0)
                std::abort();
        }
        if (left == before) break;  // a run that can never fit this capacity
    }
    return 0;
}
