// Byte copy, zero fills and clamp shared by the families. The checked forms
// validate their arguments the way exported functions do; the unchecked ones
// rely on the caller for non-null pointers and counts of at least 1.
#pragma once

#include <cstdint>
#include <cstring>

#include "qeldc.h"

namespace qel::core {

// Source and destination must not overlap.
inline std::uint8_t* copy_bytes(const std::uint8_t* src, std::uint8_t* dst, std::int32_t count) noexcept {
    std::memcpy(dst, src, static_cast<std::size_t>(count));
    return dst;
}

inline QelStatus copy_bytes_checked(const std::uint8_t* src, std::uint8_t* dst, std::int32_t count) noexcept {
    if (src == nullptr || dst == nullptr) return qelStatusNullPointer;
    if (count < 1) return qelStatusSizeError;
    copy_bytes(src, dst, count);
    return qelStatusOk;
}

inline std::uint8_t* zero_bytes(std::uint8_t* dst, std::int32_t count) noexcept {
    std::memset(dst, 0, static_cast<std::size_t>(count));
    return dst;
}

inline QelStatus zero_words16(std::uint16_t* dst, std::int32_t count) noexcept {
    if (dst == nullptr) return qelStatusNullPointer;
    if (count < 1) return qelStatusSizeError;
    std::memset(dst, 0, static_cast<std::size_t>(count) * 2);
    return qelStatusOk;
}

inline QelStatus zero_words32(std::uint32_t* dst, std::int32_t count) noexcept {
    if (dst == nullptr) return qelStatusNullPointer;
    if (count < 1) return qelStatusSizeError;
    std::memset(dst, 0, static_cast<std::size_t>(count) * 4);
    return qelStatusOk;
}

inline QelStatus clamp_above(std::int32_t* values, std::int32_t count, std::int32_t limit) noexcept {
    if (values == nullptr) return qelStatusNullPointer;
    if (count < 1) return qelStatusSizeError;
    for (std::int32_t i = 0; i < count; ++i)
        if (values[i] > limit) values[i] = limit;
    return qelStatusOk;
}

}  // namespace qel::core
