// Inverse Burrows-Wheeler transform by successor links. Every L gives a
// permutation of links, so any input and primary index stay in bounds.
#include <cstring>

#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

void bwt_inverse(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t index,
                 std::uint8_t* buf) noexcept {
    if (n == 1) {
        dst[0] = src[0];
        return;
    }
    std::uint32_t start[256] = {};
    for (std::uint32_t j = 0; j < n; ++j) ++start[src[j]];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t k = start[c];
        start[c] = sum;
        sum += k;
    }
    // The counters live on the stack, so the links may take the buffer from
    // its first 4-byte boundary.
    std::uint8_t* base = buf + ((4 - (reinterpret_cast<std::uintptr_t>(buf) & 3)) & 3);
    auto* next = reinterpret_cast<std::uint32_t*>(base);
    if (n < (1u << 24)) {
        // Link and the byte it leads to in one word: one load per output byte.
        for (std::uint32_t j = 0; j < n; ++j) next[start[src[j]]++] = (j << 8) | src[j];
        std::uint32_t v = next[index];
        for (std::uint32_t k = 0; k < n; ++k) {
            dst[k] = static_cast<std::uint8_t>(v);
            v = next[v >> 8];
        }
    } else {
        for (std::uint32_t j = 0; j < n; ++j) next[start[src[j]]++] = j;
        std::uint32_t p = next[index];
        for (std::uint32_t k = 0; k < n; ++k) {
            dst[k] = src[p];
            p = next[p];
        }
    }
}

}  // namespace qel::bzip2
