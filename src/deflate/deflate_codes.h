// The length and distance code maps of the Deflate format, shared by the
// inflate side, the matchers' statistics and every Huffman coder.
#pragma once

#include <array>
#include <cstdint>

namespace qel::deflate {

// Length codes 0..28 (symbols 257..285): base length and extra-bit count.
inline constexpr std::array<std::uint16_t, 29> kLengthBase = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance codes 0..29: base distance and extra-bit count.
inline constexpr std::array<std::uint16_t, 30> kDistBase = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Order in which a dynamic block header sends the code-length code lengths.
inline constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (0..28) of a match length minus 3 (0..255).
inline constexpr auto kLengthCode = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 28; ++c)
        for (int l = kLengthBase[c] - 3; l < kLengthBase[c] - 3 + (1 << kLengthExtra[c]); ++l) t[l] = static_cast<std::uint8_t>(c);
    t[255] = 28;
    return t;
}();

// Distance code of distance d (1..32768): kDistCode[d - 1] for d <= 256,
// else kDistCode[256 + ((d - 1) >> 7)].
inline constexpr auto kDistCode = [] {
    std::array<std::uint8_t, 512> t{};
    for (int k = 0; k < 30; ++k)
        for (int d = kDistBase[k]; d < kDistBase[k] + (1 << kDistExtra[k]); ++d) {
            if (d <= 256) t[d - 1] = static_cast<std::uint8_t>(k);
            else t[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(k);
        }
    return t;
}();

constexpr unsigned dist_code(unsigned d) noexcept { return d <= 256 ? kDistCode[d - 1] : kDistCode[256 + ((d - 1) >> 7)]; }

static_assert(kLengthCode[0] == 0 && kLengthCode[8] == 8 && kLengthCode[254] == 27 && kLengthCode[255] == 28);
static_assert(dist_code(1) == 0 && dist_code(5) == 4 && dist_code(32768) == 29 && dist_code(257) == 16);

}  // namespace qel::deflate
