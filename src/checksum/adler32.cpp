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

}  // namespace

std::uint32_t adler32_sse(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m128i w_hi = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w_lo = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    while (n >= 32) {
        // Runs of at most kAdlerBlock bytes keep every 32-bit sum exact even
        // when the incoming halves are unreduced.
        const std::size_t k = (n < kAdlerBlock ? n : kAdlerBlock) & ~std::size_t{31};
        __m128i v1 = zero, vp = zero, v2a = zero, v2b = zero;
        for (std::size_t i = 0; i < k; i += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            vp = _mm_add_epi32(vp, v1);
            v1 = _mm_add_epi32(v1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
            v2a = _mm_add_epi32(v2a, _mm_madd_epi16(_mm_maddubs_epi16(a, w_hi), ones));
            v2b = _mm_add_epi32(v2b, _mm_madd_epi16(_mm_maddubs_epi16(b, w_lo), ones));
        }
        const std::uint64_t t2 = s2 + static_cast<std::uint64_t>(k) * s1 + 32ull * hsum32(vp) +
                                 hsum32(_mm_add_epi32(v2a, v2b));
        s1 = (s1 + hsum32(v1)) % kAdlerMod;
        s2 = static_cast<std::uint32_t>(t2 % kAdlerMod);
        p += k;
        n -= k;
    }
    return adler32_scalar((s2 << 16) | s1, p, n);
}

}  // namespace qel::checksum
