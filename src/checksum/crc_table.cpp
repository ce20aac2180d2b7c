// Portable byte-table paths of the three CRCs.
#include "checksum_paths.h"
#include "crc_tables.h"

namespace qel::checksum {

// The register goes in and out as it stands; any inversion before or after is left to the caller.
std::uint32_t crc32_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    return slice8_update(kCrc32Slice8, reg, p, n);
}

std::uint32_t crc32_bz2_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    // Held byte-reversed, the MSB-first register steps with right shifts.
    return bswap32(slice8_update(kBz2Slice8, bswap32(reg), p, n));
}

std::uint32_t crc32c_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    const auto& t = core::kCrc32cSlice4;
    // Alignment takes at most 3 bytes, so from 11 bytes on at least one 8-byte step is left, and
    // the loop below can count n down without testing it for zero.
    if (n >= 11) {
        while (reinterpret_cast<std::uintptr_t>(p) & 3) {
            reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
            --n;
        }
        for (; n >= 8; n -= 8, p += 8) {
            reg = slice4_word(t, reg, core::load_le32(p));
            reg = slice4_word(t, reg, core::load_le32(p + 4));
        }
    }
    // Takes the last 0 to 7 bytes, or the whole input when it is shorter than 11.
    for (; n; --n) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

}  // namespace qel::checksum
