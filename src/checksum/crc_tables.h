// Constant tables of the three CRCs, computed at compile time from the
// polynomials. Every table is in "reflected step" form, (reg >> 8) ^ T[..],
// so that one slicing loop serves all of them; the MSB-first bzip2 CRC gets
// there by holding its register byte-reversed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/crc32c_step.h"
#include "core/mem.h"

namespace qel::checksum {

template <int K>
using SliceTables = std::array<std::array<std::uint32_t, 256>, K>;

// Table k, entry b: the register after byte b and then k zero bytes, from a
// zero register.
template <int K>
constexpr SliceTables<K> extend_slices(const std::array<std::uint32_t, 256>& t0) {
    SliceTables<K> t{};
    t[0] = t0;
    for (int k = 1; k < K; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t0[t[k - 1][b] & 0xFF];
    return t;
}

constexpr std::array<std::uint32_t, 256> reflected_table(std::uint32_t poly) {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t r = b;
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (poly & (0u - (r & 1u)));
        t[b] = r;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> msb_table(std::uint32_t poly) {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t r = b << 24;
        for (int i = 0; i < 8; ++i) r = (r << 1) ^ (poly & (0u - (r >> 31)));
        t[b] = r;
    }
    return t;
}

constexpr std::uint32_t bswap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

constexpr std::array<std::uint32_t, 256> swapped(const std::array<std::uint32_t, 256>& t) {
    std::array<std::uint32_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[i] = bswap32(t[i]);
    return s;
}

inline constexpr std::uint32_t kCrc32Poly = 0xEDB88320u;   // reflected 0x04C11DB7
inline constexpr std::uint32_t kBz2Poly = 0x04C11DB7u;     // MSB-first

inline constexpr SliceTables<8> kCrc32Slice8 = extend_slices<8>(reflected_table(kCrc32Poly));
inline constexpr SliceTables<8> kBz2Slice8 = extend_slices<8>(swapped(msb_table(kBz2Poly)));
static_assert(kCrc32Slice8[0][128] == 0xEDB88320u);
static_assert(kBz2Slice8[0][1] == 0xB71DC104u);
static_assert(core::kCrc32cSlice4[0][128] == 0x82F63B78u);

// Register after 4 data bytes `w` (little-endian order) from register r.
template <class T>
inline std::uint32_t slice4_word(const T& t, std::uint32_t r, std::uint32_t w) noexcept {
    const std::uint32_t x = r ^ w;
    return t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^ t[0][x >> 24];
}

// The byte-table path shared by all three CRCs: on long inputs single bytes
// up to an 8-byte boundary; then eight bytes a step, four, and the remaining
// bytes (short tails of the folding paths take the wider steps too).
template <class T>
inline std::uint32_t slice8_update(const T& t, std::uint32_t r, const std::uint8_t* p, std::size_t n) noexcept {
    static_assert(std::tuple_size_v<T> == 8);
    if (n >= 16) {
        while (reinterpret_cast<std::uintptr_t>(p) & 7) {
            r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
            --n;
        }
    }
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint64_t x = core::load_le64(p) ^ r;
        r = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][(x >> 24) & 0xFF] ^
            t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^ t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
    }
    if (n >= 4) {
        r = slice4_word(t, r, core::load_le32(p));
        p += 4;
        n -= 4;
    }
    for (; n; --n) r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
    return r;
}

}  // namespace qel::checksum
