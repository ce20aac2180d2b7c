// Adler-32 with 32-byte vectors, 64 bytes a step.
#include <immintrin.h>

#include "adler32_block.h"
#include "checksum_paths.h"

namespace qel::checksum {

namespace {

inline std::uint32_t hsum32(__m256i v) noexcept {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// A multiple of 64 no longer than the exact-sum limit.
constexpr std::size_t kBlock = kAdlerBlock & ~std::size_t{63};

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i w_hi = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                          45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i w_lo = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                          13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= 64) {
        const std::size_t k = (n < kBlock ? n : kBlock) & ~std::size_t{63};
        __m256i v1 = zero, vp = zero, v2a = zero, v2b = zero;
        for (std::size_t i = 0; i < k; i += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
            vp = _mm256_add_epi32(vp, v1);
            v1 = _mm256_add_epi32(v1, _mm256_add_epi32(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero)));
            // maddubs on weights up to 64 stays below the 16-bit saturation
            // point (2 * 64 * 255 = 32640).
            v2a = _mm256_add_epi32(v2a, _mm256_madd_epi16(_mm256_maddubs_epi16(a, w_hi), ones));
            v2b = _mm256_add_epi32(v2b, _mm256_madd_epi16(_mm256_maddubs_epi16(b, w_lo), ones));
        }
        const std::uint64_t t2 = s2 + static_cast<std::uint64_t>(k) * s1 + 64ull * hsum32(vp) +
                                 hsum32(_mm256_add_epi32(v2a, v2b));
        s1 = (s1 + hsum32(v1)) % kAdlerMod;
        s2 = static_cast<std::uint32_t>(t2 % kAdlerMod);
        p += k;
        n -= k;
    }
    return adler32_sse((s2 << 16) | s1, p, n);
}

}  // namespace qel::checksum
