// Carry-less-multiply folding shared by CRC-32 (reflected) and the bzip2 CRC
// (MSB-first, loads byte-reversed). Constants are x^n mod P, computed at
// compile time, in the lane layout each bit order needs.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qel::checksum {

// x^n mod P, P = x^32 + poly, as a 32-bit value with bit j the coefficient of x^j.
constexpr std::uint32_t xpow_mod(std::uint32_t poly, unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ (poly & (0u - (r >> 31)));
    return r;
}

constexpr std::uint64_t bitrev64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1u) << (63 - i);
    return r;
}

struct FoldConstants {
    std::uint64_t fold[8][2];  // [j]: fold by 128 (j + 1) bits, {low lane, high lane}
    std::uint64_t red[2];      // the two 64-bit reduction multipliers
};

// Reflected lanes: bit i of a 64-bit lane is the coefficient of x^(63 - i),
// and a product comes out multiplied by x, so each exponent is one less.
constexpr FoldConstants reflected_constants(std::uint32_t normal_poly) {
    FoldConstants k{};
    for (int j = 0; j < 8; ++j) {
        const unsigned d = 128u * (j + 1);
        k.fold[j][0] = bitrev64(xpow_mod(normal_poly, 64 + d - 1));
        k.fold[j][1] = bitrev64(xpow_mod(normal_poly, d - 1));
    }
    k.red[0] = bitrev64(xpow_mod(normal_poly, 95));
    k.red[1] = bitrev64(xpow_mod(normal_poly, 63));
    return k;
}

// Natural lanes: bit i is the coefficient of x^i; the high lane carries the
// higher powers.
constexpr FoldConstants msb_constants(std::uint32_t normal_poly) {
    FoldConstants k{};
    for (int j = 0; j < 8; ++j) {
        const unsigned d = 128u * (j + 1);
        k.fold[j][0] = xpow_mod(normal_poly, d);
        k.fold[j][1] = xpow_mod(normal_poly, 64 + d);
    }
    k.red[0] = xpow_mod(normal_poly, 96);
    k.red[1] = xpow_mod(normal_poly, 64);
    return k;
}

inline __m128i fold_k(const FoldConstants& k, int j) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.fold[j]));
}

// acc * x^d + data, both halves of acc multiplied by their own constant.
inline __m128i fold(__m128i acc, __m128i k, __m128i data) noexcept {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), data);
}

}  // namespace qel::checksum
