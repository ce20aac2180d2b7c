// Writing LZ4 block sequences: one token, the literal run, the offset and the
// match length, and the final literal run. Every encoder of the family
// (default, accelerated, dictionary, high-compression) writes through these,
// so the byte layout exists in one place.
//
// Two literal copies exist: the exact one writes exactly the bytes of the
// sequence; the wide one moves literals in 8-byte units, so it may read up to
// 7 bytes past the literal run and write up to 7 bytes past the literals.
// The wide form is safe inside a block that continues with at least a final
// sequence (offset 2 + token 1 + 5 literals >= 8 bytes follow every match
// literal run) as long as the source has 7 readable bytes after the run,
// which holds for any match that starts before the last 12 source bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/mem.h"

namespace qel::lz4 {

inline constexpr int kMinMatch = 4;
inline constexpr int kLastLiterals = 5;    // a block ends with at least this many literals
inline constexpr int kMatchStartLimit = 12;  // no match starts within the last 12 bytes
inline constexpr std::uint32_t kMaxOffset = 65535;

// Number of length bytes after the nibble for a count v (literal count, or
// match length minus 4): 0 below 15, else (v - 15) / 255 + 1.
constexpr std::int64_t length_bytes(std::int64_t v) noexcept { return v < 15 ? 0 : (v - 15) / 255 + 1; }

// Bytes of a sequence with l literals and a match of L bytes (L >= 4).
constexpr std::int64_t sequence_size(std::int64_t l, std::int64_t L) noexcept {
    return 1 + length_bytes(l) + l + 2 + length_bytes(L - kMinMatch);
}

// Bytes of a final literal run of r bytes.
constexpr std::int64_t last_run_size(std::int64_t r) noexcept { return 1 + length_bytes(r) + r; }

// Room an all-literal block of n bytes needs; no block of the encoders is longer.
constexpr std::int64_t max_block_size(std::int64_t n) noexcept { return 1 + n + (n + 240) / 255; }

// Writes the length bytes of a count v >= 15 (the nibble holds 15).
inline std::uint8_t* write_length_bytes(std::uint8_t* op, std::size_t v) noexcept {
    v -= 15;
    if (v >= 255) {
        const std::size_t k = v / 255;
        std::memset(op, 255, k);
        op += k;
        v -= k * 255;
    }
    *op++ = static_cast<std::uint8_t>(v);
    return op;
}

namespace detail {

inline void copy8(std::uint8_t* d, const std::uint8_t* s) noexcept { std::memcpy(d, s, 8); }
inline void copy16(std::uint8_t* d, const std::uint8_t* s) noexcept { std::memcpy(d, s, 16); }

// Copies l bytes rounded up to a multiple of 8. Runs up to 16 bytes take no
// branch: the second piece repeats the first when the run is shorter.
inline void copy_wide8(std::uint8_t* d, const std::uint8_t* s, std::size_t l) noexcept {
    copy8(d, s);
    const std::size_t second = l > 8 ? 8 : 0;
    copy8(d + second, s + second);
    if (l <= 16) [[likely]]
        return;
    const std::size_t end = (l + 7) & ~std::size_t{7};
    std::size_t k = 16;
    for (; k + 16 <= end; k += 16) copy16(d + k, s + k);
    if (k < end) copy8(d + k, s + k);
}

template <bool kWide>
inline std::uint8_t* write_sequence_impl(std::uint8_t* op, const std::uint8_t* lit, std::size_t l,
                                         std::uint32_t offset, std::size_t L) noexcept {
    const std::size_t ml = L - kMinMatch;
    *op++ = static_cast<std::uint8_t>(((l < 15 ? l : 15) << 4) | (ml < 15 ? ml : 15));
    if (l >= 15) op = write_length_bytes(op, l);
    if constexpr (kWide) {
        copy_wide8(op, lit, l);
    } else if (l != 0) {
        std::memcpy(op, lit, l);
    }
    op += l;
    core::store_le16(op, static_cast<std::uint16_t>(offset));
    op += 2;
    if (ml >= 15) op = write_length_bytes(op, ml);
    return op;
}

}  // namespace detail

// One sequence: l literals from lit, then a match of L >= 4 bytes at the
// given offset (1..65535). Returns the end of what was written; exactly
// sequence_size(l, L) bytes.
inline std::uint8_t* write_sequence(std::uint8_t* op, const std::uint8_t* lit, std::size_t l, std::uint32_t offset,
                                    std::size_t L) noexcept {
    return detail::write_sequence_impl<false>(op, lit, l, offset, L);
}

// The same bytes, literals moved in 8-byte units (see the file comment for
// the margins it needs).
inline std::uint8_t* write_sequence_wide(std::uint8_t* op, const std::uint8_t* lit, std::size_t l,
                                         std::uint32_t offset, std::size_t L) noexcept {
    return detail::write_sequence_impl<true>(op, lit, l, offset, L);
}

// The final literal run (low nibble 0), copied exactly; last_run_size(r) bytes.
inline std::uint8_t* write_last_run(std::uint8_t* op, const std::uint8_t* lit, std::size_t r) noexcept {
    if (r < 15) {
        *op++ = static_cast<std::uint8_t>(r << 4);
    } else {
        *op++ = 0xF0;
        op = write_length_bytes(op, r);
    }
    if (r != 0) std::memcpy(op, lit, r);
    return op + r;
}

}  // namespace qel::lz4
