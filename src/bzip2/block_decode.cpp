#include "block_decode.h"

#include <cstring>

namespace qel::bzip2 {

QelStatus decode_block(const std::uint16_t* symbols, std::int32_t count, std::uint8_t* dst, std::uint32_t* length,
                       std::uint32_t primary, std::uint32_t dict_size, const std::uint8_t* in_use,
                       std::uint32_t* work) noexcept {
    const std::uint32_t capacity = *length;
    std::uint8_t values[256];
    std::uint32_t used = 0;
    for (int v = 0; v < 256; ++v)
        if (in_use[v]) values[used++] = static_cast<std::uint8_t>(v);
    if (used != dict_size) return qelStatusError;

    std::uint8_t list[256];
    for (int k = 0; k < 256; ++k) list[k] = static_cast<std::uint8_t>(k);
    std::uint32_t freq[256] = {};
    std::uint32_t n = 0;
    std::int32_t i = 0;
    while (i < count) {
        const std::uint16_t s = symbols[i];
        if (s <= 1) {
            // A run of digits stands for r copies of the byte at the front.
            std::uint64_t run = 0;
            for (std::uint64_t weight = 1; i < count && symbols[i] <= 1; ++i, weight <<= 1) {
                run += weight * (symbols[i] + 1u);
                if (run > capacity) break;
            }
            // With no byte value in use there is no byte for a run to repeat.
            if (dict_size == 0 || run > capacity - n) return qelStatusError;
            const std::uint8_t b = values[list[0]];
            for (std::uint64_t k = 0; k < run; ++k) work[n++] = b;
            freq[b] += static_cast<std::uint32_t>(run);
            continue;
        }
        const std::uint32_t index = s - 1u;
        if (index >= dict_size) return qelStatusError;
        const std::uint8_t v = list[index];
        std::memmove(list + 1, list, index);
        list[0] = v;
        if (n >= capacity) return qelStatusError;
        const std::uint8_t b = values[v];
        work[n++] = b;
        ++freq[b];
        ++i;
    }
    if (primary >= n) return qelStatusError;

    std::uint32_t start[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        start[c] = sum;
        sum += freq[c];
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t c = work[k] & 0xFF;
        work[start[c]++] |= k << 8;
    }
    std::uint32_t p = work[primary] >> 8;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t e = work[p];
        dst[k] = static_cast<std::uint8_t>(e);
        p = e >> 8;
    }
    *length = n;
    return qelStatusOk;
}

}  // namespace qel::bzip2
