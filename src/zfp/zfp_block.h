// The block coder: one 4x4x4 block of floats to and from the bit stream.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>

#include "zfp_state.h"

namespace qel::zfp {

// Coefficient order by sequency: c takes the block value x + 4y + 16z = kOrder[c].
inline constexpr std::array<std::uint8_t, 64> kOrder = {
    0,  1,  4,  16, 20, 17, 5,  2,  8,  32, 21, 6,  18, 24, 9,  33, 36, 3,  12, 48, 22, 25,
    37, 40, 34, 10, 7,  19, 28, 13, 49, 52, 41, 38, 26, 23, 29, 53, 11, 35, 44, 14, 50, 56,
    42, 27, 39, 45, 30, 54, 57, 60, 51, 15, 43, 46, 58, 61, 55, 31, 62, 59, 47, 63};

// Shuffle controls that permute 64 bytes held in four vectors: output byte
// d comes from input byte map[d]; for output vector o and input vector k,
// lanes whose source lies elsewhere are 0x80 (zero), so ORing the four
// shuffles gives the permuted vector.
using PermTables = std::array<std::array<std::array<std::int8_t, 16>, 4>, 4>;

constexpr PermTables perm_tables(const std::array<std::uint8_t, 64>& map) {
    PermTables t{};
    for (int d = 0; d < 64; ++d)
        for (int k = 0; k < 4; ++k)
            t[d / 16][k][d % 16] = map[d] / 16 == k ? static_cast<std::int8_t>(map[d] % 16) : static_cast<std::int8_t>(-128);
    return t;
}

constexpr std::array<std::uint8_t, 64> inverse(const std::array<std::uint8_t, 64>& p) {
    std::array<std::uint8_t, 64> q{};
    for (int c = 0; c < 64; ++c) q[p[c]] = static_cast<std::uint8_t>(c);
    return q;
}

// Encoder: coefficient c from block value kOrder[c]; decoder: the reverse.
inline constexpr PermTables kToSequency = perm_tables(kOrder);
inline constexpr PermTables kFromSequency = perm_tables(inverse(kOrder));

inline void permute_bytes(__m128i (&v)[4], const PermTables& t) noexcept {
    __m128i out[4];
    for (int o = 0; o < 4; ++o) {
        __m128i r = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k)
            r = _mm_or_si128(r, _mm_shuffle_epi8(v[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[o][k].data()))));
        out[o] = r;
    }
    for (int o = 0; o < 4; ++o) v[o] = out[o];
}

struct Params {
    std::int32_t min_bits, max_bits, max_prec, min_exp;
};

// Both return false when the stream ran out (writer or reader `failed`).
bool encode_block(BitWriter& w, const Params& prm, const float* src, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept;
bool decode_block(BitReader& r, const Params& prm, float* dst, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept;

}  // namespace qel::zfp
