// Adler-32 constants shared by its paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::checksum {

inline constexpr std::uint32_t kAdlerMod = 65521;
// Longest run after which s2 still fits 32 bits when both incoming halves
// are as large as 0xFFFF: 65535 (n + 1) + 255 n (n + 1) / 2 < 2^32.
inline constexpr std::size_t kAdlerBlock = 5536;
static_assert(65535ull * (kAdlerBlock + 1) + 255ull * kAdlerBlock * (kAdlerBlock + 1) / 2 <= 0xFFFFFFFFull);

}  // namespace qel::checksum
