// CRC-32, CRC-32C and the bzip2 CRC by carry-less-multiply folding: eight
// 128-bit accumulators over 128-byte strides (four over 64 bytes for shorter
// inputs), then 16-byte steps, a reduction of the last accumulator to the
// register, and the last 0..15 bytes by table or instruction. Inputs below
// 160 bytes fold every block straight onto the last one instead.
//
// CRC-32C on long inputs also runs the crc32 instruction over a slice of
// each chunk while the folds proceed: the two use different execution
// units, so together they beat either alone.
#include <array>

#include "checksum_paths.h"
#include "crc_fold.h"
#include "crc_tables.h"
#include "prefetch.h"

namespace qel::checksum {

namespace {

struct Crc32Traits {
    static constexpr bool msb = false;
    static constexpr bool insn = false;
    static constexpr std::uint32_t poly = 0x04C11DB7u;
    static constexpr FoldConstants k = reflected_constants(poly);
    static constexpr std::size_t fold_from = 16;
    // See fold_short().
    static constexpr bool short_shift = true;
    // Eight accumulators pay for their longer merge only on long inputs.
    static constexpr std::size_t wide_from = 2048;
    // The register after the four data bytes w from a zero register.
    static std::uint32_t word(std::uint32_t w) noexcept { return slice4_word(kCrc32Slice8, 0, w); }
    static std::uint32_t bytes(std::uint32_t r, const std::uint8_t* p, std::size_t n) noexcept {
        return slice8_update(kCrc32Slice8, r, p, n);
    }
};

struct Crc32cTraits {
    static constexpr bool msb = false;
    static constexpr std::uint32_t poly = 0x1EDC6F41u;
    static constexpr FoldConstants k = reflected_constants(poly);
    // Below this the crc32 instruction alone is quicker than a fold and its reduction.
    static constexpr std::size_t fold_from = 48;
    // Reduced by two crc32 words, which is quicker than moving the register
    // over the input afterwards.
    static constexpr bool insn = true;
    static constexpr bool short_shift = false;
    static constexpr std::size_t wide_from = 2048;
    static std::uint32_t word(std::uint32_t w) noexcept { return _mm_crc32_u32(0, w); }
    static std::uint32_t bytes(std::uint32_t r, const std::uint8_t* p, std::size_t n) noexcept {
        std::uint64_t r64 = r;
        for (; n >= 8; n -= 8, p += 8) r64 = _mm_crc32_u64(r64, core::load_le64(p));
        r = static_cast<std::uint32_t>(r64);
        for (; n; --n) r = _mm_crc32_u8(r, *p++);
        return r;
    }
};

struct Bz2Traits {
    static constexpr bool msb = true;
    static constexpr bool insn = false;
    static constexpr std::uint32_t poly = 0x04C11DB7u;
    static constexpr FoldConstants k = msb_constants(poly);
    static constexpr std::size_t fold_from = 16;
    static constexpr bool short_shift = true;
    // The byte-reversing loads make the four-accumulator loop the slower one
    // here, so eight start early.
    static constexpr std::size_t wide_from = 256;
    // The MSB-first register after four bytes, the first one in bits 31..24.
    static std::uint32_t word(std::uint32_t w) noexcept { return bswap32(slice4_word(kBz2Slice8, 0, bswap32(w))); }
    static std::uint32_t bytes(std::uint32_t r, const std::uint8_t* p, std::size_t n) noexcept {
        return bswap32(slice8_update(kBz2Slice8, bswap32(r), p, n));
    }
};

// Whether the folds over an input of n bytes prefetch (see prefetch.h).
inline bool prefetch_pays(std::size_t n) noexcept { return n <= kPrefetchL2 || n >= kPrefetchFrom; }

// The two lines of the 128-byte stride kPrefetchAhead past p; the distance
// is also beyond the crc32-instruction part of a CRC-32C chunk. Callers
// keep both lines inside the buffer, in loops of their own rather than by
// a test per step, which would slow the folds.
[[gnu::always_inline]] inline void prefetch_stride(const std::uint8_t* p) noexcept {
    prefetch_line(p + kPrefetchAhead);
    prefetch_line(p + kPrefetchAhead + 64);
}

template <class T>
inline __m128i load16(const std::uint8_t* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (T::msb)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    else
        return v;
}

// The register enters as the first four message bytes would.
template <class T>
inline __m128i initial(std::uint32_t reg) noexcept {
    if constexpr (T::msb)
        return _mm_setr_epi32(0, 0, 0, static_cast<int>(reg));
    else
        return _mm_cvtsi32_si128(static_cast<int>(reg));
}

// The register after the 16 bytes held in acc, from a zero register:
// acc * x^32 mod P, folded to 96 and then 64 bits by carry-less multiplies,
// with the top 32 of those bits finished as one data word (for CRC-32C the
// crc32 instruction takes all 16 bytes as two words instead).
template <class T>
inline std::uint32_t reduce(__m128i acc) noexcept {
    if constexpr (T::insn) {
        const std::uint64_t lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc));
        const std::uint64_t hi = static_cast<std::uint64_t>(_mm_extract_epi64(acc, 1));
        return static_cast<std::uint32_t>(_mm_crc32_u64(_mm_crc32_u64(0, lo), hi));
    }
    const __m128i kr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T::k.red));
    if constexpr (T::msb) {
        const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(acc, kr, 0x01), _mm_slli_si128(_mm_move_epi64(acc), 4));
        const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(s, kr, 0x11), s);
        const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t));
        return T::word(static_cast<std::uint32_t>(v >> 32)) ^ static_cast<std::uint32_t>(v);
    } else {
        const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(acc, kr, 0x00), _mm_slli_si128(_mm_srli_si128(acc, 8), 4));
        const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(s, kr, 0x10), s);
        const std::uint64_t v = static_cast<std::uint64_t>(_mm_extract_epi64(t, 1));
        return T::word(static_cast<std::uint32_t>(v)) ^ static_cast<std::uint32_t>(v >> 32);
    }
}

template <class T>
inline __m128i combine8(const __m128i (&a)[8]) noexcept {
    // Each accumulator moves forward by its own distance to the last.
    __m128i x = a[7];
    for (int i = 0; i < 7; ++i) x = fold(a[i], fold_k(T::k, 6 - i), x);
    return x;
}

// n >= 16.
template <class T>
std::uint32_t fold_update(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    __m128i x;
    if (n >= T::wide_from) {
        __m128i a[8];
        for (int i = 0; i < 8; ++i) a[i] = load16<T>(p + 16 * i);
        a[0] = _mm_xor_si128(a[0], initial<T>(reg));
        p += 128;
        n -= 128;
        const __m128i k8 = fold_k(T::k, 7);
        const auto step = [&] {
            for (int i = 0; i < 8; ++i) a[i] = fold(a[i], k8, load16<T>(p + 16 * i));
        };
        // Hardware prefetch alone trails the folds.
        if (prefetch_pays(n)) {
            for (; n >= kPrefetchAhead + 128; n -= 128, p += 128) {
                prefetch_stride(p);
                step();
            }
        }
        for (; n >= 128; n -= 128, p += 128) step();
        x = combine8<T>(a);
    } else {
        x = _mm_xor_si128(load16<T>(p), initial<T>(reg));
        p += 16;
        n -= 16;
        if (n >= 48) {
            __m128i b = load16<T>(p), c = load16<T>(p + 16), d = load16<T>(p + 32);
            p += 48;
            n -= 48;
            const __m128i k4 = fold_k(T::k, 3);
            for (; n >= 64; n -= 64, p += 64) {
                x = fold(x, k4, load16<T>(p));
                b = fold(b, k4, load16<T>(p + 16));
                c = fold(c, k4, load16<T>(p + 32));
                d = fold(d, k4, load16<T>(p + 48));
            }
            x = fold(x, fold_k(T::k, 2), fold(b, fold_k(T::k, 1), fold(c, fold_k(T::k, 0), d)));
        }
    }
    const __m128i k1 = fold_k(T::k, 0);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, k1, load16<T>(p));
    reg = reduce<T>(x);
    return n ? T::bytes(reg, p, n) : reg;
}

// Inputs below kShortEnd bytes take fold_short(), which folds every block
// straight onto the last one: the distances reach the eight of
// FoldConstants, and the incoming register may be moved over the input.
constexpr std::size_t kShortEnd = 16 * 10;
constexpr std::size_t kShiftMax = kShortEnd - 1;

// Entry n: x^(8n) mod P in the lane order of the CRC's bit order, so that
// the carry-less product of a register with it is the register times
// x^(8n) as a 64-bit value (reflected: x^(8n - 1) bit-reversed, since a
// reflected product comes out multiplied by x).
template <class T>
constexpr std::array<std::uint32_t, kShiftMax + 1> shift_table() {
    std::array<std::uint32_t, kShiftMax + 1> t{};
    std::uint32_t r = xpow_mod(T::poly, T::msb ? 8 : 7);
    for (std::size_t n = 1; n <= kShiftMax; ++n) {
        t[n] = T::msb ? r : static_cast<std::uint32_t>(bitrev64(r) >> 32);
        for (int i = 0; i < 8; ++i) r = (r << 1) ^ (T::poly & (0u - (r >> 31)));
    }
    return t;
}

template <class T>
inline constexpr std::array<std::uint32_t, kShiftMax + 1> kShiftTable = shift_table<T>();

// The register after n zero bytes from reg, 1 <= n <= kShiftMax: the
// 64-bit product reduced to 32 bits as the last step of reduce() does.
template <class T>
inline std::uint32_t shift_reg(std::uint32_t reg, std::size_t n) noexcept {
    const __m128i c = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(reg)),
                                           _mm_cvtsi32_si128(static_cast<int>(kShiftTable<T>[n])), 0x00);
    const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(c));
    if constexpr (T::msb)
        return T::word(static_cast<std::uint32_t>(v >> 32)) ^ static_cast<std::uint32_t>(v);
    else
        return T::word(static_cast<std::uint32_t>(v)) ^ static_cast<std::uint32_t>(v >> 32);
}

// Inputs of fold_from up to below kShortEnd bytes: every 16-byte block but
// the last moved straight onto the last one by its own distance (the
// multiplies all independent), one reduction, then the last 0..15 bytes.
// With short_shift the blocks start from a zero register and the incoming
// one is moved over the input afterwards: the CRC is linear, so the result
// is the same, and a caller whose calls depend on each other's value then
// waits for one multiply and one word step per call instead of the folds
// and the reduction. (On longer inputs the folds of one call overlap the
// next call's well enough that the move costs more than it saves.)

template <class T>
inline std::uint32_t fold_short(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    const std::size_t blocks = n / 16;
    const std::uint8_t* last = p + 16 * (blocks - 1);
    const __m128i first = T::short_shift ? _mm_setzero_si128() : initial<T>(reg);
    __m128i x;
    if (blocks == 1) {
        x = _mm_xor_si128(load16<T>(p), first);
    } else {
        x = fold(_mm_xor_si128(load16<T>(p), first), fold_k(T::k, static_cast<int>(blocks) - 2), load16<T>(last));
        for (std::size_t j = 1; j + 1 < blocks; ++j)
            x = fold(load16<T>(p + 16 * j), fold_k(T::k, static_cast<int>(blocks - 2 - j)), x);
    }
    std::uint32_t r = reduce<T>(x);
    if (n % 16) r = T::bytes(r, last + 16, n % 16);
    if constexpr (T::short_shift) r ^= shift_reg<T>(reg, n);
    return r;
}

template <class T>
inline std::uint32_t update(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < T::fold_from) return T::bytes(reg, p, n);
    if (n < kShortEnd) return fold_short<T>(reg, p, n);
    return fold_update<T>(reg, p, n);
}

// CRC-32C chunks: each of kIters steps folds 128 bytes of the first part
// and runs kWords crc32 words over the second part; the folded part is then
// moved forward over the second part and the two registers combined.
constexpr std::size_t kIters = 32, kWords = 6;
constexpr std::size_t kFoldPart = 128 * kIters, kInsnPart = 8 * kWords * kIters;
constexpr std::size_t kChunk = kFoldPart + kInsnPart;

struct Shift {
    std::uint64_t k[2];
};
constexpr Shift shift_over_insn_part() {
    const unsigned d = 8 * kInsnPart;
    return {{bitrev64(xpow_mod(0x1EDC6F41u, 64 + d - 1)), bitrev64(xpow_mod(0x1EDC6F41u, d - 1))}};
}
constexpr Shift kShiftInsn = shift_over_insn_part();

// kPf: prefetch, where the buffer reaches kPrefetchAhead past the chunk.
template <bool kPf>
std::uint32_t crc32c_chunk(std::uint32_t reg, const std::uint8_t* p) noexcept {
    using T = Crc32cTraits;
    __m128i a[8];
    for (int i = 0; i < 8; ++i) a[i] = load16<T>(p + 16 * i);
    a[0] = _mm_xor_si128(a[0], initial<T>(reg));
    const std::uint8_t* q = p + kFoldPart;
    std::uint64_t c = 0;
    const __m128i k8 = fold_k(T::k, 7);
    for (std::size_t it = 0;; ++it) {
        for (std::size_t w = 0; w < kWords; ++w) c = _mm_crc32_u64(c, core::load_le64(q + 8 * w));
        q += 8 * kWords;
        if (it + 1 == kIters) break;
        p += 128;
        if constexpr (kPf) prefetch_stride(p);
        for (int i = 0; i < 8; ++i) a[i] = fold(a[i], k8, load16<T>(p + 16 * i));
    }
    const __m128i x = combine8<T>(a);
    const __m128i ks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftInsn.k));
    return reduce<T>(fold(x, ks, _mm_setzero_si128())) ^ static_cast<std::uint32_t>(c);
}

}  // namespace

std::uint32_t crc32_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    return update<Crc32Traits>(reg, p, n);
}

std::uint32_t crc32_bz2_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    return update<Bz2Traits>(reg, p, n);
}

std::uint32_t crc32c_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    const bool pf = prefetch_pays(n);
    for (; n >= kChunk; n -= kChunk, p += kChunk)
        reg = pf && n >= kChunk + kPrefetchAhead ? crc32c_chunk<true>(reg, p) : crc32c_chunk<false>(reg, p);
    return update<Crc32cTraits>(reg, p, n);
}

}  // namespace qel::checksum
