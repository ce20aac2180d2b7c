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
// Inputs below 4 KiB take one pass that also covers the last partial step,
// so that no call pays for the run bookkeeping or a second path.
#include <immintrin.h>

#include "adler32_block.h"
#include "checksum_paths.h"
#include "prefetch.h"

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
// reads exactly those bytes; the prefetching one also touches the lines
// kPrefetchAhead further on (see prefetch.h).
template <bool kPrefetch>
inline void run_steps(const std::uint8_t* q, const std::uint8_t* end, __m256i& v1, __m256i& vp, __m256i& c0,
                      __m256i& c1, __m256i& c2, __m256i& c3) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i x, y, t0, t1, t2, t3;
    // Every operand is early-clobber: the accumulators start out equal to
    // zero, and the compiler would otherwise let them share its register.
    if constexpr (kPrefetch) {
        asm("1:\n\t"
            "prefetchnta %c[ahead](%[q])\n\t" QEL_ADLER_STEP
            "addq $64, %[q]\n\t"
            "cmpq %[q], %[end]\n\t"
            "jne 1b"
            : [q] "+&r"(q), [v1] "+&x"(v1), [vp] "+&x"(vp), [c0] "+&x"(c0), [c1] "+&x"(c1), [c2] "+&x"(c2),
              [c3] "+&x"(c3),
              [x] "=&x"(x), [y] "=&x"(y), [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [end] "r"(end), [z] "x"(zero), [ahead] "i"(kPrefetchAhead)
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

// Weight of byte j of a step is 64 - j; lanes follow the in-half unpacks
// of the two 32-byte halves (c0..c3).
alignas(32) constexpr std::int16_t kWeights[4][16] = {
    {64, 63, 62, 61, 60, 59, 58, 57, 48, 47, 46, 45, 44, 43, 42, 41},
    {56, 55, 54, 53, 52, 51, 50, 49, 40, 39, 38, 37, 36, 35, 34, 33},
    {32, 31, 30, 29, 28, 27, 26, 25, 16, 15, 14, 13, 12, 11, 10, 9},
    {24, 23, 22, 21, 20, 19, 18, 17, 8, 7, 6, 5, 4, 3, 2, 1}};

inline __m256i weights(int i) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kWeights[i]));
}

// Inputs of 64 bytes up to below kShortMax in one pass, without the splits
// into runs: whole 64-byte steps, then the last r < 64 bytes read as the 64
// bytes ending the input with the earlier ones masked out. For byte t of
// step j, n - i = (64 - t) + 64 (steps after j) + r, so
//   s2 += n s1 + sum (64 - t) b + 64 sum (steps after j) S_j + r sum S_j,
// where the last bytes take the weights 64 - t of their positions too.
constexpr std::size_t kShortMax = 4096;
// At most kShortMax / 64 vectors, the last one included, add to a 16-bit lane.
static_assert(kShortMax / kStep * 255 <= 32767);
// The s2 sum: 64 times the step prefix sums (64 * 4 * 4080 * B (B - 1) / 2
// for B steps), the weighted sums (255 * 2080 per step and the last one)
// and r times the byte sums stays below 2^32.
static_assert(64ull * 4 * 4080 * (kShortMax / kStep) * (kShortMax / kStep - 1) / 2 +
                  255ull * 2080 * (kShortMax / kStep + 1) + 63ull * 255 * kShortMax <
              (1ull << 32));

std::uint32_t short_input(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i v1 = zero, vp = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero, vt = zero;
    const std::size_t k = n & ~(kStep - 1), r = n & (kStep - 1);
    run_steps<false>(p, p + k, v1, vp, c0, c1, c2, c3);
    if (r) {
        alignas(32) static constexpr std::uint8_t kMask[128] = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::uint8_t* q = p + n - kStep;
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + r)));
        const __m256i y = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + r + 32)));
        vt = _mm256_add_epi32(_mm256_sad_epu8(x, zero), _mm256_sad_epu8(y, zero));
        c0 = _mm256_add_epi16(c0, _mm256_unpacklo_epi8(x, zero));
        c1 = _mm256_add_epi16(c1, _mm256_unpackhi_epi8(x, zero));
        c2 = _mm256_add_epi16(c2, _mm256_unpacklo_epi8(y, zero));
        c3 = _mm256_add_epi16(c3, _mm256_unpackhi_epi8(y, zero));
    }
    // Both sums at once: va for s1, vb for s2 (the byte sums sit in the low
    // halves of 64-bit lanes, so 32-bit adds over all lanes are exact).
    const __m256i ws =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c0, weights(0)), _mm256_madd_epi16(c1, weights(1))),
                         _mm256_add_epi32(_mm256_madd_epi16(c2, weights(2)), _mm256_madd_epi16(c3, weights(3))));
    const __m256i va = _mm256_add_epi32(v1, vt);
    __m256i vb = _mm256_add_epi32(_mm256_slli_epi32(vp, 6), ws);
    if (r) vb = _mm256_add_epi32(vb, _mm256_mullo_epi32(v1, _mm256_set1_epi32(static_cast<int>(r))));
    const __m128i xa = _mm_add_epi32(_mm256_castsi256_si128(va), _mm256_extracti128_si256(va, 1));
    const __m128i xb = _mm_add_epi32(_mm256_castsi256_si128(vb), _mm256_extracti128_si256(vb, 1));
    __m128i z = _mm_add_epi32(_mm_unpacklo_epi64(xa, xb), _mm_unpackhi_epi64(xa, xb));
    z = _mm_add_epi32(z, _mm_shuffle_epi32(z, 0xB1));
    const std::uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const std::uint64_t t1 = s1 + static_cast<std::uint32_t>(_mm_cvtsi128_si32(z));
    const std::uint64_t t2 = s2 + n * s1 + static_cast<std::uint32_t>(_mm_extract_epi32(z, 2));
    return static_cast<std::uint32_t>(t2 % kAdlerMod) << 16 | static_cast<std::uint32_t>(t1 % kAdlerMod);
}

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < kStep) return adler32_sse(adler, p, n);
    if (n < kShortMax) return short_input(adler, p, n);
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i w0 = weights(0), w1 = weights(1), w2 = weights(2), w3 = weights(3);
    const bool prefetch = n >= kPrefetchFrom;
    while (n >= kStep) {
        const std::size_t k = (n < kRun ? n : kRun) & ~(kStep - 1);
        __m256i v1 = zero, vp = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        const std::uint8_t* q = p;
        const std::uint8_t* const end = p + k;
        // Only where every prefetch of the run stays inside the buffer.
        if (prefetch && n - k >= kPrefetchAhead)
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
