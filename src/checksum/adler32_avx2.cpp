// Adler-32 with 32-byte vectors, 64 bytes a step.
//
// s1 comes from the byte-sum instruction; s2 from per-position byte sums
// kept in 16-bit lanes (bytes widened by unpacking, no multiplies in the
// loop) that are weighted once per run, plus 64 times the running s1 of
// every earlier step. That leaves one multiply-port instruction per vector,
// which matters on cores that split 256-bit operations.
//
// The loop is written in assembly because the compiler keeps copying the
// six accumulators between registers, which costs a third of the speed.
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

// 128 steps add at most 128 * 255 = 32640 to a 16-bit lane, which the
// signed multiply-add at the end of the run still reads exactly; the 32-bit
// lanes stay far below overflow (prefix sums at most 4080 * 128^2 / 2), and
// the run is folded into s1 and s2 in 64-bit arithmetic, so the incoming
// halves may be unreduced.
constexpr std::size_t kStep = 64;
constexpr std::size_t kRun = 128 * kStep;
static_assert(128 * 255 <= 32767);
constexpr std::size_t kPrefetchFrom = std::size_t{1} << 20;

// One 64-byte step: x, y the two vectors; v1 the byte sums, vp the sums of
// the earlier steps' v1, c0..c3 the per-position byte sums.
#define QEL_ADLER_STEP \
    "vmovdqu (%[q]), %[x]\n\t" \
    "vmovdqu 32(%[q]), %[y]\n\t" \
    "vpaddd %[v1], %[vp], %[vp]\n\t" \
    "vpsadbw %[z], %[x], %[t0]\n\t" \
    "vpsadbw %[z], %[y], %[t1]\n\t" \
    "vpaddd %[t0], %[v1], %[v1]\n\t" \
    "vpunpcklbw %[z], %[x], %[t2]\n\t" \
    "vpunpckhbw %[z], %[x], %[t3]\n\t" \
    "vpaddd %[t1], %[v1], %[v1]\n\t" \
    "vpaddw %[t2], %[c0], %[c0]\n\t" \
    "vpaddw %[t3], %[c1], %[c1]\n\t" \
    "vpunpcklbw %[z], %[y], %[t0]\n\t" \
    "vpunpckhbw %[z], %[y], %[t1]\n\t" \
    "vpaddw %[t0], %[c2], %[c2]\n\t" \
    "vpaddw %[t1], %[c3], %[c3]\n\t"

// One run of whole steps over [q, end), end - q a nonzero multiple of 64;
// reads exactly those bytes. The prefetch (which never faults) runs well
// ahead and is non-temporal, since a checksum reads its data once; it pays
// only on inputs beyond the caches and costs a little on the others.
template <bool kPrefetch>
inline void run_steps(const std::uint8_t* q, const std::uint8_t* end, __m256i& v1, __m256i& vp, __m256i& c0,
                      __m256i& c1, __m256i& c2, __m256i& c3) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i x, y, t0, t1, t2, t3;
    // Every operand is early-clobber: the accumulators start out equal to
    // zero, and the compiler would otherwise let them share its register.
    if constexpr (kPrefetch) {
        asm("1:\n\t"
            "prefetchnta 8192(%[q])\n\t" QEL_ADLER_STEP
            "addq $64, %[q]\n\t"
            "cmpq %[q], %[end]\n\t"
            "jne 1b"
            : [q] "+&r"(q), [v1] "+&x"(v1), [vp] "+&x"(vp), [c0] "+&x"(c0), [c1] "+&x"(c1), [c2] "+&x"(c2),
              [c3] "+&x"(c3),
              [x] "=&x"(x), [y] "=&x"(y), [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [end] "r"(end), [z] "x"(zero)
            : "cc", "memory");
    } else {
        asm("1:\n\t" QEL_ADLER_STEP
            "addq $64, %[q]\n\t"
            "cmpq %[q], %[end]\n\t"
            "jne 1b"
            : [q] "+&r"(q), [v1] "+&x"(v1), [vp] "+&x"(vp), [c0] "+&x"(c0), [c1] "+&x"(c1), [c2] "+&x"(c2),
              [c3] "+&x"(c3),
              [x] "=&x"(x), [y] "=&x"(y), [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [end] "r"(end), [z] "x"(zero)
            : "cc", "memory");
    }
}

#undef QEL_ADLER_STEP

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < kStep) return adler32_sse(adler, p, n);
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    // Weight of byte j of a step is 64 - j; lanes follow the in-half unpacks.
    const __m256i w0 = _mm256_setr_epi16(64, 63, 62, 61, 60, 59, 58, 57, 48, 47, 46, 45, 44, 43, 42, 41);
    const __m256i w1 = _mm256_setr_epi16(56, 55, 54, 53, 52, 51, 50, 49, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i w2 = _mm256_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25, 16, 15, 14, 13, 12, 11, 10, 9);
    const __m256i w3 = _mm256_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17, 8, 7, 6, 5, 4, 3, 2, 1);
    const bool prefetch = n >= kPrefetchFrom;
    while (n >= kStep) {
        const std::size_t k = (n < kRun ? n : kRun) & ~(kStep - 1);
        __m256i v1 = zero, vp = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        const std::uint8_t* q = p;
        const std::uint8_t* const end = p + k;
        if (prefetch)
            run_steps<true>(q, end, v1, vp, c0, c1, c2, c3);
        else
            run_steps<false>(q, end, v1, vp, c0, c1, c2, c3);
        const __m256i ws = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c0, w0), _mm256_madd_epi16(c1, w1)),
                                            _mm256_add_epi32(_mm256_madd_epi16(c2, w2), _mm256_madd_epi16(c3, w3)));
        const std::uint64_t t = s2 + static_cast<std::uint64_t>(k) * s1 + 64ull * hsum32(vp) + hsum32(ws);
        s1 = static_cast<std::uint32_t>((s1 + static_cast<std::uint64_t>(hsum32(v1))) % kAdlerMod);
        s2 = static_cast<std::uint32_t>(t % kAdlerMod);
        p += k;
        n -= k;
    }
    // Both halves are reduced already when no bytes are left.
    return n ? adler32_sse((s2 << 16) | s1, p, n) : (s2 << 16) | s1;
}

}  // namespace qel::checksum
