// Instruction writer shared by both LZO1X encoders: literal runs, matches,
// the trailing run and the end marker, with the sizes the checked paths use
// to test room before they write a unit.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::lzo {

// Bytes of the length extension of v >= 1: a zero byte per 255 above 255.
inline std::size_t ext_size(std::size_t v) noexcept { return 1 + (v - 1) / 255; }

// Header bytes of a literal run of k >= 1 bytes that follows a match.
inline std::size_t run_header_size(std::size_t k) noexcept {
    return k <= 3 ? 0 : k <= 18 ? 1 : 1 + ext_size(k - 18);
}

inline std::size_t match_size(std::size_t d, std::size_t len) noexcept {
    if (len <= 8 && d <= 2048) return 2;
    if (d <= 16384) return len <= 33 ? 3 : 3 + ext_size(len - 33);
    return len <= 9 ? 3 : 3 + ext_size(len - 9);
}

// Trailing run and end marker; `first` when nothing has been written yet.
inline std::size_t tail_size(std::size_t k, bool first) noexcept {
    if (first && k <= 238) return 1 + k + 3;
    return (k == 0 ? 0 : run_header_size(k) + k) + 3;
}

// Room the unchecked paths ask for. Every instruction but a literal run of
// 19 or more bytes is no longer than what it covers; such a run costs one
// byte per 23 source bytes at worst (two header bytes, then a 4-byte match in
// 3 bytes), and the trailing run and end marker add at most 5 bytes plus one
// per 255. n / 16 covers all of it, and the constant covers the 16-byte
// stores that may run past the end of the stream.
inline std::size_t unchecked_room(std::size_t n) noexcept { return n + (n >> 4) + 64; }

inline std::uint8_t* put_ext(std::uint8_t* op, std::size_t v) noexcept {
    const std::size_t zeros = (v - 1) / 255;
    std::memset(op, 0, zeros);
    op += zeros;
    *op++ = static_cast<std::uint8_t>(v - 255 * zeros);
    return op;
}

// Copies k literal bytes. With Wide the copy moves 16 bytes at a time and may
// write up to 15 bytes past the run (the caller guarantees the room), and
// reads past it only where the source still has the bytes.
template <bool Wide>
inline std::uint8_t* put_bytes(std::uint8_t* op, const std::uint8_t* s, std::size_t k,
                               const std::uint8_t* src_end) noexcept {
    if constexpr (Wide) {
        if (static_cast<std::size_t>(src_end - s) >= k + 15) {
            std::uint8_t* const e = op + k;
            std::uint8_t* d = op;
            do {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
                d += 16;
                s += 16;
            } while (d < e);
            return e;
        }
    }
    std::memcpy(op, s, k);
    return op + k;
}

// A literal run of k >= 1 bytes after a match; runs of up to 3 bytes go into
// the state bits of that match's first distance byte.
template <bool Wide>
inline std::uint8_t* put_run(std::uint8_t* op, const std::uint8_t* s, std::size_t k,
                             const std::uint8_t* src_end) noexcept {
    if (k <= 3) {
        op[-2] = static_cast<std::uint8_t>(op[-2] | k);
    } else if (k <= 18) {
        *op++ = static_cast<std::uint8_t>(k - 3);
    } else {
        *op++ = 0;
        op = put_ext(op, k - 18);
    }
    return put_bytes<Wide>(op, s, k, src_end);
}

// A match of len >= 4 bytes at distance 1 <= d <= 49151, state bits 0.
inline std::uint8_t* put_match(std::uint8_t* op, std::size_t d, std::size_t len) noexcept {
    if (len <= 8 && d <= 2048) {
        --d;
        *op++ = static_cast<std::uint8_t>(((len - 1) << 5) | ((d & 7) << 2));
        *op++ = static_cast<std::uint8_t>(d >> 3);
        return op;
    }
    if (d <= 16384) {
        --d;
        if (len <= 33) {
            *op++ = static_cast<std::uint8_t>(0x20 | (len - 2));
        } else {
            *op++ = 0x20;
            op = put_ext(op, len - 33);
        }
        *op++ = static_cast<std::uint8_t>((d << 2) & 0xFF);
        *op++ = static_cast<std::uint8_t>((d >> 6) & 0xFF);
        return op;
    }
    const std::size_t e = d - 16384;
    const std::uint8_t head = static_cast<std::uint8_t>(0x10 | ((e >> 11) & 8));
    if (len <= 9) {
        *op++ = static_cast<std::uint8_t>(head | (len - 2));
    } else {
        *op++ = head;
        op = put_ext(op, len - 9);
    }
    *op++ = static_cast<std::uint8_t>((e << 2) & 0xFF);
    *op++ = static_cast<std::uint8_t>((e >> 6) & 0xFF);
    return op;
}

// The trailing run of k >= 0 bytes and the end marker; tail_size() bytes.
inline std::uint8_t* put_tail(std::uint8_t* op, const std::uint8_t* s, std::size_t k, bool first) noexcept {
    if (first && k <= 238) {
        *op++ = static_cast<std::uint8_t>(17 + k);
        op = put_bytes<false>(op, s, k, s + k);
    } else if (k != 0) {
        op = put_run<false>(op, s, k, s + k);
    }
    *op++ = 0x11;
    *op++ = 0;
    *op++ = 0;
    return op;
}

}  // namespace qel::lzo
