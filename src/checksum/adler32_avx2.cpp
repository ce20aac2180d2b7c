// Adler-32 with 32-byte vectors, 64 bytes a step.
//
// Byte j of a 64-byte step weighs 64 - j in s2. Writing j = 32h + 8g + r
// (half h, group g, rest r) the weight is 32 (1 - h) + 8 (3 - g) + (8 - r):
// the first part comes from the byte sums of the first halves (vh), the
// second from the group sums the byte-sum instruction leaves in v1 anyway,
// and only the last needs a multiply, by weights 8..1 that keep 16-bit
// lanes exact for four steps.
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

// Four steps of 64 bytes add at most 4 * 2 * (8 + 7) * 255 = 30600 to a
// 16-bit lane; runs of whole groups of four stay within the exact-sum limit.
constexpr std::size_t kGroup = 4 * 64;
constexpr std::size_t kRun = kAdlerBlock / kGroup * kGroup;
static_assert(4 * 2 * 15 * 255 <= 32767 && kRun <= kAdlerBlock);

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < kGroup) return adler32_sse(adler, p, n);
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i w = _mm256_setr_epi8(8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6,
                                       5, 4, 3, 2, 1);
    while (n >= kGroup) {
        const std::size_t k = (n < kRun ? n : kRun) / kGroup * kGroup;
        __m256i v1 = zero, vp = zero, vh = zero, v2 = zero;
        for (std::size_t i = 0; i < k; i += kGroup) {
            __m256i m = zero;
            for (std::size_t j = i; j < i + kGroup; j += 64) {
                // Non-temporal prefetch well ahead; integer arithmetic since the
                // address may lie past the caller's buffer.
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p + j) + 8192), _MM_HINT_NTA);
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 32));
                vp = _mm256_add_epi32(vp, v1);
                const __m256i sa = _mm256_sad_epu8(a, zero);
                vh = _mm256_add_epi32(vh, sa);
                v1 = _mm256_add_epi32(v1, _mm256_add_epi32(sa, _mm256_sad_epu8(b, zero)));
                m = _mm256_add_epi16(m, _mm256_add_epi16(_mm256_maddubs_epi16(a, w), _mm256_maddubs_epi16(b, w)));
            }
            v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(m, ones));
        }
        // Group g of each half sits in 32-bit lane 2g of v1.
        alignas(32) std::uint32_t g[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(g), v1);
        const std::uint64_t groups = 24ull * g[0] + 16ull * g[2] + 8ull * g[4];
        const std::uint64_t t2 = s2 + static_cast<std::uint64_t>(k) * s1 + 64ull * hsum32(vp) + 32ull * hsum32(vh) +
                                 groups + hsum32(v2);
        s1 = (s1 + g[0] + g[2] + g[4] + g[6]) % kAdlerMod;
        s2 = static_cast<std::uint32_t>(t2 % kAdlerMod);
        p += k;
        n -= k;
    }
    return adler32_sse((s2 << 16) | s1, p, n);
}

}  // namespace qel::checksum
