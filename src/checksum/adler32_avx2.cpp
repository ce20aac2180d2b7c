// Adler-32 with 32-byte vectors, 128 bytes a step.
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

// Per-position byte sums in 16-bit lanes gain at most 2 * 255 a step and
// stay below 32768 over 43 steps of 128 bytes, which is also within the
// exact-sum limit.
constexpr std::size_t kSteps = 43;
constexpr std::size_t kRun = kSteps * 128;
static_assert(kRun <= kAdlerBlock && kSteps * 2 * 255 <= 32767);

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < 128) return adler32_sse(adler, p, n);
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    // A step is two 64-byte halves; the counters add both, and the first
    // half's extra weight of 64 comes from its byte sums (vh). Within a half
    // the weight of byte j is 64 - j; the unpacks work within 128-bit lanes:
    // the low unpack of a holds bytes 0..7 and 16..23, the high one 8..15
    // and 24..31.
    const __m256i w0 = _mm256_setr_epi16(64, 63, 62, 61, 60, 59, 58, 57, 48, 47, 46, 45, 44, 43, 42, 41);
    const __m256i w1 = _mm256_setr_epi16(56, 55, 54, 53, 52, 51, 50, 49, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i w2 = _mm256_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25, 16, 15, 14, 13, 12, 11, 10, 9);
    const __m256i w3 = _mm256_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17, 8, 7, 6, 5, 4, 3, 2, 1);
    while (n >= 128) {
        const std::size_t k = (n < kRun ? n : kRun) & ~std::size_t{127};
        __m256i v1 = zero, vp = zero, vh = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (std::size_t i = 0; i < k; i += 128) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
            vp = _mm256_add_epi32(vp, v1);
            const __m256i first = _mm256_add_epi32(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
            vh = _mm256_add_epi32(vh, first);
            v1 = _mm256_add_epi32(v1, _mm256_add_epi32(first, _mm256_add_epi32(_mm256_sad_epu8(c, zero),
                                                                               _mm256_sad_epu8(d, zero))));
            c0 = _mm256_add_epi16(c0, _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(c, zero)));
            c1 = _mm256_add_epi16(c1, _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(c, zero)));
            c2 = _mm256_add_epi16(c2, _mm256_add_epi16(_mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(d, zero)));
            c3 = _mm256_add_epi16(c3, _mm256_add_epi16(_mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(d, zero)));
        }
        const __m256i wsum =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c0, w0), _mm256_madd_epi16(c1, w1)),
                             _mm256_add_epi32(_mm256_madd_epi16(c2, w2), _mm256_madd_epi16(c3, w3)));
        const std::uint64_t t2 = s2 + static_cast<std::uint64_t>(k) * s1 + 128ull * hsum32(vp) +
                                 64ull * hsum32(vh) + hsum32(wsum);
        s1 = (s1 + hsum32(v1)) % kAdlerMod;
        s2 = static_cast<std::uint32_t>(t2 % kAdlerMod);
        p += k;
        n -= k;
    }
    return adler32_sse((s2 << 16) | s1, p, n);
}

}  // namespace qel::checksum
