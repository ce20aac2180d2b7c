// CRC-32C with the processor's crc32 instruction on three interleaved
// streams of 1024 bytes, which hides the instruction's latency; the partial
// registers are merged by shift tables for the bytes that follow them.
#include <immintrin.h>

#include "checksum_paths.h"
#include "crc_tables.h"

namespace qel::checksum {

namespace {

constexpr std::size_t kStream = 1024;

// Register after `bytes` zero bytes, from register r (reflected).
constexpr std::uint32_t zeros_shift(std::uint32_t r, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) r = (r >> 8) ^ core::kCrc32cSlice4[0][r & 0xFF];
    return r;
}

// Shifting is linear in the register, so four byte tables built from the 32
// single-bit shifts cover it.
constexpr SliceTables<4> shift_tables(std::size_t bytes) {
    std::uint32_t basis[32]{};
    for (int i = 0; i < 32; ++i) basis[i] = zeros_shift(1u << i, bytes);
    SliceTables<4> t{};
    for (int k = 0; k < 4; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t v = 0;
            for (int i = 0; i < 8; ++i)
                if (b >> i & 1) v ^= basis[8 * k + i];
            t[3 - k][b] = v;
        }
    return t;
}

// Laid out so that slice4_word(t, 0, r) reads byte k of r through t[3 - k].
constexpr SliceTables<4> kShift1 = shift_tables(kStream);
constexpr SliceTables<4> kShift2 = shift_tables(2 * kStream);

inline std::uint64_t crc_u64(std::uint64_t r, const std::uint8_t* p) noexcept {
    return _mm_crc32_u64(r, core::load_le64(p));
}

// Three streams of `words` 8-byte words each; b and c start from zero.
struct Three {
    std::uint32_t a, b, c;
};
inline Three three_streams(std::uint32_t reg, const std::uint8_t* p, std::size_t words) noexcept {
    const std::size_t len = 8 * words;
    std::uint64_t a = reg, b = 0, c = 0;
    for (std::size_t i = 0; i < len; i += 8) {
        a = crc_u64(a, p + i);
        b = crc_u64(b, p + len + i);
        c = crc_u64(c, p + 2 * len + i);
    }
    return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)};
}

inline std::uint32_t tail(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t r = reg;
    for (; n >= 8; n -= 8, p += 8) r = crc_u64(r, p);
    reg = static_cast<std::uint32_t>(r);
    for (; n; --n) reg = _mm_crc32_u8(reg, *p++);
    return reg;
}

}  // namespace

std::uint32_t crc32c_sse42(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    for (; n >= 3 * kStream; n -= 3 * kStream, p += 3 * kStream) {
        const Three t = three_streams(reg, p, kStream / 8);
        reg = slice4_word(kShift2, 0, t.a) ^ slice4_word(kShift1, 0, t.b) ^ t.c;
    }
    return tail(reg, p, n);
}

}  // namespace qel::checksum
