// Adler-32, scalar and 16-byte vector paths.
#include <immintrin.h>

#include "adler32_block.h"
#include "checksum_paths.h"

namespace qel::checksum {

std::uint32_t adler32_scalar(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    while (n) {
        const std::size_t k = n < kAdlerBlock ? n : kAdlerBlock;
        n -= k;
        for (std::size_t i = 0; i < k; ++i) {
            s1 += p[i];
            s2 += s1;
        }
        p += k;
        s1 %= kAdlerMod;
        s2 %= kAdlerMod;
    }
    return ((s2 % kAdlerMod) << 16) | (s1 % kAdlerMod);
}

namespace {

inline std::uint32_t hsum32(__m128i v) noexcept {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Runs of 32-byte steps: the per-position byte sums live in 16-bit lanes,
// which 128 steps of at most 255 cannot overflow (as signed values, for
// the multiply-add that weights them at the end of the run).
constexpr std::size_t kRun = 128 * 32;
static_assert(kRun <= kAdlerBlock && 128 * 255 <= 32767);

// Inputs of 16 up to 63 bytes in one pass: whole 16-byte steps, then the
// last r < 16 bytes read as the 16 bytes ending the input with the earlier
// ones masked out. For byte t of step j, n - i = (16 - t) + 16 (steps after
// j) + r, so
//   s2 += n s1 + sum (16 - t) b + 16 sum (steps after j) S_j + r sum S_j,
// where the last bytes take the weights 16 - t of their positions too.
constexpr std::size_t kShortMax = 64;

std::uint32_t short_input(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i v1 = zero, vp = zero, c0 = zero, c1 = zero;
    const std::size_t steps = n / 16, r = n % 16;
    for (std::size_t j = 0; j < steps; ++j) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
        vp = _mm_add_epi32(vp, v1);
        v1 = _mm_add_epi32(v1, _mm_sad_epu8(a, zero));
        c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(a, zero));
        c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(a, zero));
    }
    __m128i vt = zero;
    if (r) {
        alignas(16) static constexpr std::uint8_t kMask[32] = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMask + r));
        const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), m);
        vt = _mm_sad_epu8(a, zero);
        c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(a, zero));
        c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(a, zero));
    }
    __m128i vw = _mm_add_epi32(_mm_madd_epi16(c0, _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9)),
                               _mm_madd_epi16(c1, _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1)));
    vw = _mm_add_epi32(vw, _mm_shuffle_epi32(vw, 0x4E));
    vw = _mm_add_epi32(vw, _mm_shuffle_epi32(vw, 0xB1));
    // The byte sums sit in the low halves of the two 64-bit lanes.
    v1 = _mm_add_epi32(v1, _mm_shuffle_epi32(v1, 0x4E));
    vp = _mm_add_epi32(vp, _mm_shuffle_epi32(vp, 0x4E));
    vt = _mm_add_epi32(vt, _mm_shuffle_epi32(vt, 0x4E));
    const std::uint64_t full = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v1));
    const std::uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const std::uint64_t t2 = s2 + n * s1 + 16ull * static_cast<std::uint32_t>(_mm_cvtsi128_si32(vp)) + r * full +
                             static_cast<std::uint32_t>(_mm_cvtsi128_si32(vw));
    const std::uint64_t t1 = s1 + full + static_cast<std::uint32_t>(_mm_cvtsi128_si32(vt));
    return static_cast<std::uint32_t>(t2 % kAdlerMod) << 16 | static_cast<std::uint32_t>(t1 % kAdlerMod);
}

}  // namespace

std::uint32_t adler32_sse(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n >= 16 && n < kShortMax) return short_input(adler, p, n);
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    // Weight of byte j of a 32-byte step is 32 - j; lanes follow the unpacks.
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (n >= 32) {
        const std::size_t k = (n < kRun ? n : kRun) & ~std::size_t{31};
        __m128i v1 = zero, vp = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (std::size_t i = 0; i < k; i += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            vp = _mm_add_epi32(vp, v1);
            v1 = _mm_add_epi32(v1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
            c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(a, zero));
            c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(a, zero));
            c2 = _mm_add_epi16(c2, _mm_unpacklo_epi8(b, zero));
            c3 = _mm_add_epi16(c3, _mm_unpackhi_epi8(b, zero));
        }
        const __m128i wsum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(c0, w0), _mm_madd_epi16(c1, w1)),
                                           _mm_add_epi32(_mm_madd_epi16(c2, w2), _mm_madd_epi16(c3, w3)));
        const std::uint64_t t2 = s2 + static_cast<std::uint64_t>(k) * s1 + 32ull * hsum32(vp) + hsum32(wsum);
        s1 = (s1 + hsum32(v1)) % kAdlerMod;
        s2 = static_cast<std::uint32_t>(t2 % kAdlerMod);
        p += k;
        n -= k;
    }
    return adler32_scalar((s2 << 16) | s1, p, n);
}

}  // namespace qel::checksum
