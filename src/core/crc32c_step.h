// One CRC-32C register update (reflected polynomial 0x82F63B78, no
// inversions) over a 32-bit little-endian word: what the SSE4.2 crc32
// instruction computes. The encoders use it as their position hash; the
// portable form gives the same values and is what the tests compare against.
#pragma once

#include <array>
#include <cstdint>
#include <nmmintrin.h>

namespace qel::core {

inline constexpr std::uint32_t kCrc32cPoly = 0x82F63B78u;

// Four byte-at-a-time tables: entry [k][b] is the register after feeding
// byte b followed by k zero bytes into a zero register.
inline constexpr auto kCrc32cSlice4 = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t r = b;
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (kCrc32cPoly & (0u - (r & 1u)));
        t[0][b] = r;
    }
    for (int k = 1; k < 4; ++k)
        for (std::uint32_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}();

constexpr std::uint32_t crc32c_step_portable(std::uint32_t reg, std::uint32_t word) noexcept {
    const std::uint32_t x = reg ^ word;
    return kCrc32cSlice4[3][x & 0xFF] ^ kCrc32cSlice4[2][(x >> 8) & 0xFF] ^
           kCrc32cSlice4[1][(x >> 16) & 0xFF] ^ kCrc32cSlice4[0][x >> 24];
}

inline std::uint32_t crc32c_step(std::uint32_t reg, std::uint32_t word) noexcept {
    return _mm_crc32_u32(reg, word);
}

}  // namespace qel::core
