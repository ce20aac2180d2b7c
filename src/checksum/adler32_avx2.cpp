// Adler-32 with 32-byte vectors, 64 bytes a step.
//
// s1 comes from the byte-sum instruction; s2 from per-position byte sums
// in 16-bit lanes that are weighted once per run, plus 64 times the running
// s1 of every earlier step. The per-position sums take no widening: each
// vector is added whole as 16-bit words, which wraps, and its odd bytes
// shifted down are added apart, so the even-byte sums follow exactly from
// the two. That is one shift and two adds a vector, and one multiply-port
// instruction (the byte sum), which matters on cores that split 256-bit
// operations and run shifts, shuffles and adds on different pipes.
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

// 128 steps add at most 128 * 255 = 32640 to an even- or odd-byte sum,
// which the signed multiply-add at the end of the run still reads exactly;
// the 32-bit lanes stay far below overflow (prefix sums at most
// 2040 * 128^2 / 2), and the run is folded into s1 and s2 in 64-bit
// arithmetic, so the incoming halves may be unreduced.
constexpr std::size_t kStep = 64;
constexpr std::size_t kRun = 128 * kStep;
static_assert(128 * 255 <= 32767);

// One 64-byte step: x, y the two vectors; v1 the byte sums (the two sums
// of each 128-bit half packed into 32-bit lanes by a shuffle, which runs
// on a pipe the adds leave free), vp the sums of the earlier steps' v1;
// wx, wy the vectors added as 16-bit words (wrapping) and ox, oy their odd
// bytes: the even-byte sums come out as w - (o << 8) at the end of a run.
#define QEL_ADLER_STEP \
    "vmovdqu (%[q]), %[x]\n\t" \
    "vmovdqu 32(%[q]), %[y]\n\t" \
    "vpaddd %[v1], %[vp], %[vp]\n\t" \
    "vpsadbw %[z], %[x], %[t0]\n\t" \
    "vpsadbw %[z], %[y], %[t1]\n\t" \
    "vpsrlw $8, %[x], %[t2]\n\t" \
    "vpsrlw $8, %[y], %[t3]\n\t" \
    "vpaddw %[x], %[wx], %[wx]\n\t" \
    "vpaddw %[y], %[wy], %[wy]\n\t" \
    "vpackusdw %[t1], %[t0], %[t0]\n\t" \
    "vpaddw %[t2], %[ox], %[ox]\n\t" \
    "vpaddw %[t3], %[oy], %[oy]\n\t" \
    "vpaddd %[t0], %[v1], %[v1]\n\t"

// One run of whole steps over [q, end), end - q a nonzero multiple of 64;
// reads exactly those bytes; the prefetching one also touches the lines
// kPrefetchAhead further on (see prefetch.h).
template <bool kPrefetch>
inline void run_steps(const std::uint8_t* q, const std::uint8_t* end, __m256i& v1, __m256i& vp, __m256i& wx,
                      __m256i& ox, __m256i& wy, __m256i& oy) noexcept {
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
            : [q] "+&r"(q), [v1] "+&x"(v1), [vp] "+&x"(vp), [wx] "+&x"(wx), [ox] "+&x"(ox), [wy] "+&x"(wy),
              [oy] "+&x"(oy),
              [x] "=&x"(x), [y] "=&x"(y), [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [end] "r"(end), [z] "x"(zero), [ahead] "i"(kPrefetchAhead)
            : "cc", "memory");
    } else {
        asm("1:\n\t" QEL_ADLER_STEP
            "addq $64, %[q]\n\t"
            "cmpq %[q], %[end]\n\t"
            "jne 1b"
            : [q] "+&r"(q), [v1] "+&x"(v1), [vp] "+&x"(vp), [wx] "+&x"(wx), [ox] "+&x"(ox), [wy] "+&x"(wy),
              [oy] "+&x"(oy),
              [x] "=&x"(x), [y] "=&x"(y), [t0] "=&x"(t0), [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3)
            : [end] "r"(end), [z] "x"(zero)
            : "cc", "memory");
    }
}

#undef QEL_ADLER_STEP

// Weight of byte t of a step is 64 - t: in word lane i of x the even byte
// takes 64 - 2i and the odd one 63 - 2i, in y 32 - 2i and 31 - 2i.
alignas(32) constexpr std::int16_t kWeights[4][16] = {
    {64, 62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34},
    {63, 61, 59, 57, 55, 53, 51, 49, 47, 45, 43, 41, 39, 37, 35, 33},
    {32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2},
    {31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1}};

inline __m256i weights(int i) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kWeights[i]));
}

// The weighted sum of a run's bytes from its word and odd-byte sums. The
// even-byte sums (at most 32640, see kRun) are exact even though w wrapped.
inline __m256i weighted(__m256i wx, __m256i ox, __m256i wy, __m256i oy) noexcept {
    const __m256i ex = _mm256_sub_epi16(wx, _mm256_slli_epi16(ox, 8));
    const __m256i ey = _mm256_sub_epi16(wy, _mm256_slli_epi16(oy, 8));
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(ex, weights(0)), _mm256_madd_epi16(ox, weights(1))),
                            _mm256_add_epi32(_mm256_madd_epi16(ey, weights(2)), _mm256_madd_epi16(oy, weights(3))));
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
// The s2 sum: 64 times the step prefix sums (64 * 16320 * B (B - 1) / 2
// for B steps), the weighted sums (255 * 2080 per step and the last one)
// and r times the byte sums, with the incoming s2 and n s1, stays below
// 2^32, so that both halves are reduced in 32-bit arithmetic (a shorter
// dependency chain for a caller whose calls follow each other's value).
static_assert(64ull * 16320 * (kShortMax / kStep) * (kShortMax / kStep - 1) / 2 +
                  255ull * 2080 * (kShortMax / kStep + 1) + 63ull * 255 * kShortMax + 0xFFFF +
                  (kShortMax - 1) * 0xFFFFull <
              (1ull << 32));

std::uint32_t short_input(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i v1 = zero, vp = zero, wx = zero, ox = zero, wy = zero, oy = zero, vt = zero;
    const std::size_t k = n & ~(kStep - 1), r = n & (kStep - 1);
    if (k == kStep) {
        // One step needs no loop and no accumulators to clear.
        wx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        wy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        v1 = _mm256_add_epi32(_mm256_sad_epu8(wx, zero), _mm256_sad_epu8(wy, zero));
        ox = _mm256_srli_epi16(wx, 8);
        oy = _mm256_srli_epi16(wy, 8);
    } else {
        run_steps<false>(p, p + k, v1, vp, wx, ox, wy, oy);
    }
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
        wx = _mm256_add_epi16(wx, x);
        ox = _mm256_add_epi16(ox, _mm256_srli_epi16(x, 8));
        wy = _mm256_add_epi16(wy, y);
        oy = _mm256_add_epi16(oy, _mm256_srli_epi16(y, 8));
    }
    // Both sums at once: va for s1, vb for s2 (32-bit adds over all lanes
    // are exact, see the bounds above, whichever lanes hold the byte sums).
    const __m256i va = _mm256_add_epi32(v1, vt);
    __m256i vb = _mm256_add_epi32(_mm256_slli_epi32(vp, 6), weighted(wx, ox, wy, oy));
    if (r) vb = _mm256_add_epi32(vb, _mm256_mullo_epi32(v1, _mm256_set1_epi32(static_cast<int>(r))));
    const __m128i xa = _mm_add_epi32(_mm256_castsi256_si128(va), _mm256_extracti128_si256(va, 1));
    const __m128i xb = _mm_add_epi32(_mm256_castsi256_si128(vb), _mm256_extracti128_si256(vb, 1));
    __m128i z = _mm_add_epi32(_mm_unpacklo_epi64(xa, xb), _mm_unpackhi_epi64(xa, xb));
    z = _mm_add_epi32(z, _mm_shuffle_epi32(z, 0xB1));
    const std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const std::uint32_t t1 = s1 + static_cast<std::uint32_t>(_mm_cvtsi128_si32(z));
    const std::uint32_t t2 =
        s2 + static_cast<std::uint32_t>(n) * s1 + static_cast<std::uint32_t>(_mm_extract_epi32(z, 2));
    return t2 % kAdlerMod << 16 | t1 % kAdlerMod;
}

// Out of line, so that short calls do not save the registers it needs.
[[gnu::noinline]] std::uint32_t long_input(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    const bool prefetch = n >= kPrefetchFrom;
    while (n >= kStep) {
        const std::size_t k = (n < kRun ? n : kRun) & ~(kStep - 1);
        __m256i v1 = zero, vp = zero, wx = zero, ox = zero, wy = zero, oy = zero;
        const std::uint8_t* q = p;
        const std::uint8_t* const end = p + k;
        // Only where every prefetch of the run stays inside the buffer.
        if (prefetch && n - k >= kPrefetchAhead)
            run_steps<true>(q, end, v1, vp, wx, ox, wy, oy);
        else
            run_steps<false>(q, end, v1, vp, wx, ox, wy, oy);
        const std::uint64_t t =
            s2 + static_cast<std::uint64_t>(k) * s1 + 64ull * hsum32(vp) + hsum32(weighted(wx, ox, wy, oy));
        s1 = static_cast<std::uint32_t>((s1 + static_cast<std::uint64_t>(hsum32(v1))) % kAdlerMod);
        s2 = static_cast<std::uint32_t>(t % kAdlerMod);
        p += k;
        n -= k;
    }
    // Both halves are reduced already when no bytes are left.
    return n ? adler32_sse((s2 << 16) | s1, p, n) : (s2 << 16) | s1;
}

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < kStep) return adler32_sse(adler, p, n);
    if (n < kShortMax) return short_input(adler, p, n);
    return long_input(adler, p, n);
}

}  // namespace qel::checksum
