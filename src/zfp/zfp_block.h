// The block coder: one 4x4x4 block of floats to and from the bit stream.
#pragma once

#include <array>
#include <cstdint>

#include "zfp_state.h"

namespace qel::zfp {

// Coefficient order by sequency: c takes the block value x + 4y + 16z = kOrder[c].
inline constexpr std::array<std::uint8_t, 64> kOrder = {
    0,  1,  4,  16, 20, 17, 5,  2,  8,  32, 21, 6,  18, 24, 9,  33, 36, 3,  12, 48, 22, 25,
    37, 40, 34, 10, 7,  19, 28, 13, 49, 52, 41, 38, 26, 23, 29, 53, 11, 35, 44, 14, 50, 56,
    42, 27, 39, 45, 30, 54, 57, 60, 51, 15, 43, 46, 58, 61, 55, 31, 62, 59, 47, 63};

struct Params {
    std::int32_t min_bits, max_bits, max_prec, min_exp;
};

// Both return false when the stream ran out (writer or reader `failed`).
bool encode_block(BitWriter& w, const Params& prm, const float* src, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept;
bool decode_block(BitReader& r, const Params& prm, float* dst, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept;

}  // namespace qel::zfp
