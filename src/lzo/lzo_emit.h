// Instruction writer shared by both LZO1X encoders: literal runs, matches,
// the trailing run and the end marker, with the sizes the checked paths use
// to test room before they write a unit.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/mem.h"

namespace qel::lzo {

using core::store_le16;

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

// Runs longer than this are copied in bulk.
inline constexpr std::size_t kBulkRun = 64;

// Copies k literal bytes. With Wide the copy moves 16 bytes at a time: it
// may write up to 15 bytes past the run (the caller guarantees the room)
// and read as far past it (the coders' runs end 16 or more bytes before the
// end of the source).
template <bool Wide>
inline std::uint8_t* put_bytes(std::uint8_t* op, const std::uint8_t* s, std::size_t k) noexcept {
    if constexpr (Wide) {
        std::uint8_t* const e = op + k;
        if (k > kBulkRun) {
            // Long runs: one unit at the start, then units at aligned
            // destinations (a unit that crosses a cache line costs a second
            // store), and the last unit where the loop below would put it,
            // so the bytes past the run come out the same.
            const std::size_t last = (k - 1) & ~std::size_t{15};
            _mm_storeu_si128(reinterpret_cast<__m128i*>(op), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            for (std::size_t i = 16 - (reinterpret_cast<std::uintptr_t>(op) & 15); i < last; i += 16)
                _mm_store_si128(reinterpret_cast<__m128i*>(op + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(op + last), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + last)));
            return e;
        }
        std::uint8_t* d = op;
        do {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            d += 16;
            s += 16;
        } while (d < e);
        return e;
    }
    std::memcpy(op, s, k);
    return op + k;
}

// A literal run of k >= 1 bytes after a match; runs of up to 3 bytes go into
// the state bits of that match's first distance byte.
template <bool Wide>
inline std::uint8_t* put_run(std::uint8_t* op, const std::uint8_t* s, std::size_t k) noexcept {
    if (k <= 3) {
        op[-2] = static_cast<std::uint8_t>(op[-2] | k);
    } else if (k <= 18) {
        *op++ = static_cast<std::uint8_t>(k - 3);
    } else {
        *op++ = 0;
        op = put_ext(op, k - 18);
    }
    return put_bytes<Wide>(op, s, k);
}

// A match of distance d (d - 1 = d1 < 16384) in the three-byte form.
inline std::uint8_t* put_mid_match(std::uint8_t* op, std::size_t d1, std::size_t len) noexcept {
    if (len <= 33) {
        *op++ = static_cast<std::uint8_t>(0x20 | (len - 2));
    } else {
        *op++ = 0x20;
        op = put_ext(op, len - 33);
    }
    store_le16(op, static_cast<std::uint16_t>(d1 << 2));
    return op + 2;
}

// A match of len >= 4 bytes at distance 1 <= d <= 49151, state bits 0.
inline std::uint8_t* put_match(std::uint8_t* op, std::size_t d, std::size_t len) noexcept {
    // The distance is known before the length (which waits for the
    // candidate's bytes), so a branch on the distance alone settles sooner
    // than one on both (the empty asm keeps the compiler from merging them).
    bool near = d <= 2048;
    __asm__("" : "+r"(near));
    const std::size_t d1 = d - 1;
    if (near) {
        if (len <= 8) {
            store_le16(op, static_cast<std::uint16_t>((len - 1) << 5 | (d1 & 7) << 2 | (d1 >> 3) << 8));
            return op + 2;
        }
        return put_mid_match(op, d1, len);
    }
    if (d <= 16384) return put_mid_match(op, d1, len);
    const std::size_t e = d - 16384;
    const std::uint8_t head = static_cast<std::uint8_t>(0x10 | ((e >> 11) & 8));
    if (len <= 9) {
        *op++ = static_cast<std::uint8_t>(head | (len - 2));
    } else {
        *op++ = head;
        op = put_ext(op, len - 9);
    }
    // The low 16 bits of e << 2: bit 14 of e went into the head.
    store_le16(op, static_cast<std::uint16_t>(e << 2));
    return op + 2;
}

// The trailing run of k >= 0 bytes and the end marker; tail_size() bytes.
inline std::uint8_t* put_tail(std::uint8_t* op, const std::uint8_t* s, std::size_t k, bool first) noexcept {
    if (first && k <= 238) {
        *op++ = static_cast<std::uint8_t>(17 + k);
        op = put_bytes<false>(op, s, k);
    } else if (k != 0) {
        op = put_run<false>(op, s, k);
    }
    *op++ = 0x11;
    *op++ = 0;
    *op++ = 0;
    return op;
}

}  // namespace qel::lzo
