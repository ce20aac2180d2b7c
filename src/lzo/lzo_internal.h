// Internal interface of the LZO1X family: the state layout, the decoder
// kernel with its container front end, and the two encoders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeldc.h"

namespace qel::lzo {

inline constexpr std::uint32_t kStateSize = 131104;
inline constexpr std::uint32_t kModeTable = 0;
inline constexpr std::uint32_t kModeBlock = 2;
// The mode word sits at offset 0; the match table starts after a 32-byte
// header so that it keeps the alignment of the caller's allocation.
inline constexpr std::size_t kTableOffset = 32;
inline constexpr std::size_t kTableBytes = 131072;
static_assert(kTableOffset + kTableBytes == kStateSize);

inline constexpr std::size_t kMaxDistance = 49151;
inline constexpr std::size_t kBlockSize = 49152;

// Decodes src[0, n) as streams written back to back into dst[0, cap).
// Every read is checked against the source, every write against the
// capacity, every distance against the output so far. On success *out_len is
// the output position; on qelStatusBrokenStream dst holds the bytes decoded
// up to the fault and *out_len is not written.
QelStatus decode_streams(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                         std::size_t* out_len) noexcept;

// Recognises the multi-stream container by its header and first chunk.
bool is_container(const std::uint8_t* src, std::size_t n) noexcept;

// Decodes a recognised container: each chunk on its own into its share of dst.
QelStatus decode_container(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                           std::size_t* out_len) noexcept;

// Outcome of an encoder run. On qelStatusDstSizeShort `len` is the number of
// bytes written and `keep_len` tells the entry point to leave the caller's
// length untouched.
struct EncodeResult {
    QelStatus status;
    std::size_t len;
    bool keep_len;
};

// Table coder over a table of 32768 positions (left as the caller had it).
EncodeResult encode_table(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                          std::uint8_t* table) noexcept;

// Block coder over a 16384-entry table of 16-bit offsets (cleared per block).
EncodeResult encode_block(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap,
                          std::uint8_t* table) noexcept;

}  // namespace qel::lzo
