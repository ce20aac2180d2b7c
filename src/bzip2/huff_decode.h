#pragma once

#include "huff_internal.h"

namespace qel::bzip2 {

// The caller's accumulator and source position, copied in and written back
// only when the call does not end in a data error.
struct MsbReader {
    std::uint32_t acc;
    std::int32_t count;
    const std::uint8_t* src;
    std::int32_t left;

    // Moves whole bytes below the pending bits while they fit. A count of -1
    // means the next bit is to be skipped: the first bit of the next byte.
    void refill() noexcept {
        while (count <= 24 && left > 0) {
            acc |= static_cast<std::uint32_t>(*src++) << (24 - count);
            count += 8;
            --left;
        }
    }
};

void init_decode_state(HuffDecodeState* st, int alphabet, std::uint32_t selector_capacity) noexcept;
QelStatus unpack_context(MsbReader& r, HuffDecodeState* st) noexcept;
QelStatus decode_symbols(MsbReader& r, std::uint16_t* dst, std::int32_t capacity, std::int32_t* produced,
                         HuffDecodeState* st) noexcept;

}  // namespace qel::bzip2
