#pragma once

#include <cstdint>

#include "qeldc.h"

namespace qel::bzip2 {

// Undoes zero-run coding, move-to-front, the alphabet reduction and the
// transform of one block. The work buffer holds capacity 32-bit entries and
// is scratch: it first holds the block's bytes packed, then one entry per
// position of the sorted order (its byte in the low 8 bits, the position
// of the same byte occurrence in the block above), which the inverse walk
// overwrites with its own marks on blocks of 2^14 to 2^23 bytes.
QelStatus decode_block(const std::uint16_t* symbols, std::int32_t count, std::uint8_t* dst, std::uint32_t* length,
                       std::uint32_t primary, std::uint32_t dict_size, const std::uint8_t* in_use,
                       std::uint32_t* work) noexcept;

}  // namespace qel::bzip2
