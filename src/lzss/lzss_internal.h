// LZSS codec internals: the two state layouts, the position hash and the
// kernels behind the exported calls.
#pragma once

#include <array>
#include <cstdint>

#include "qeldc.h"

namespace qel::lzss {

inline constexpr std::int32_t kWindow = 32768;      // history a match may reach
inline constexpr std::int32_t kMaxMatch = 258;
inline constexpr std::int32_t kMinMatch = 3;
inline constexpr std::int32_t kMaxCandidates = 16;
inline constexpr std::int32_t kEmpty = -32768;       // never within the window of any position >= 0
inline constexpr std::int32_t kBufSize = 65536;      // encoder window buffer: history + look-ahead
inline constexpr std::int32_t kStateSize = 327744;

// Hash rows for the first, second and third byte of a position. The first
// four entries of each row are fixed; the other 252 of each row come from
// xorshift32 (seed 0x9E3779B9, shifts 13, 17, 5; entry = state >> 17, so
// below 32768), one step per entry, run on through rows 0, 1, 2 in order.
// Only the choice of matches depends on these values.
inline constexpr auto kHashRows = [] {
    std::array<std::uint16_t, 768> t{};
    constexpr std::uint16_t fixed[3][4] = {{0x499D, 0x3DC2, 0x2D07, 0x705B},
                                           {0x5B6B, 0x656C, 0x1CA2, 0x167C},
                                           {0x5C40, 0x1DD8, 0x7164, 0x77CC}};
    std::uint32_t x = 0x9E3779B9u;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) {
            if (i < 4) {
                t[r * 256 + i] = fixed[r][i];
                continue;
            }
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            t[r * 256 + i] = static_cast<std::uint16_t>(x >> 17);
        }
    return t;
}();

inline std::int32_t hash3(const std::uint8_t* p) noexcept {
    return kHashRows[p[0]] ^ kHashRows[256 + p[1]] ^ kHashRows[512 + p[2]];
}

// Encoder state. Table entries are positions in an internal 32-bit
// coordinate: internal = absolute - pos_base. Long streams move pos_base
// forward from time to time (see rebase in the encoder), so one state codes
// any amount of data. buf[i] holds the byte at internal position buf_base + i.
struct EncodeState {
    const std::uint16_t* hash_rows;
    std::uint8_t buf[kBufSize];
    std::int32_t chain[kWindow];
    std::int32_t head[kWindow];
    std::int64_t total;       // absolute position of the next source byte
    std::int32_t bit_count;   // pending bits, 0..31
    std::int32_t buf_base;    // internal position of buf[0]
    std::uint64_t bits;       // pending bits, left-aligned
    std::int64_t pos_base;    // absolute position of internal position 0
};

// Decoder state. The window is a ring: the byte d positions before the next
// output byte is window[(wpos - d) mod 32768].
struct DecodeState {
    std::uint8_t window[kWindow];
    std::int32_t bit_count;   // valid bits in acc, 0..32
    std::uint32_t acc;        // left-aligned
    std::int32_t pend_dist;   // match cut short by a full destination
    std::int32_t pend_len;
    std::int32_t wpos;
};

static_assert(sizeof(EncodeState) <= kStateSize && sizeof(DecodeState) <= kStateSize);

void encode_init(EncodeState& s) noexcept;
// Codes src[0..n); writes at most dst_room bytes. Sets consumed and written.
QelStatus encode(EncodeState& s, const std::uint8_t* src, std::uint32_t n, std::uint8_t* dst,
                 std::uint32_t dst_room, std::uint32_t& consumed, std::uint32_t& written) noexcept;
QelStatus encode_flush(EncodeState& s, std::uint8_t* dst, std::int32_t dst_room, std::int32_t& written) noexcept;

void decode_init(DecodeState& s) noexcept;
QelStatus decode(DecodeState& s, const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t dst_room,
                 std::int32_t& consumed, std::int32_t& written) noexcept;

}  // namespace qel::lzss
