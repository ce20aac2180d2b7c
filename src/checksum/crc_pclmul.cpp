// CRC-32 and bzip2 CRC by carry-less-multiply folding: eight 128-bit
// accumulators over 128-byte strides, then 16-byte steps, a reduction of the
// last accumulator to the register, and the last 0..15 bytes by table.
#include "checksum_paths.h"
#include "crc_fold.h"
#include "crc_tables.h"

namespace qel::checksum {

namespace {

constexpr FoldConstants kCrc32Fold = reflected_constants(0x04C11DB7u);
constexpr FoldConstants kBz2Fold = msb_constants(0x04C11DB7u);

template <bool Msb>
inline __m128i load16(const std::uint8_t* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Msb)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    else
        return v;
}

// The register enters as the first four message bytes would.
template <bool Msb>
inline __m128i initial(std::uint32_t reg) noexcept {
    if constexpr (Msb)
        return _mm_setr_epi32(0, 0, 0, static_cast<int>(reg));
    else
        return _mm_cvtsi32_si128(static_cast<int>(reg));
}

// The register after the 16 bytes held in acc, from a zero register:
// acc * x^32 mod P, folded to 96 and then 64 bits by carry-less multiplies,
// with the top 32 bits finished by table.
template <bool Msb>
inline std::uint32_t reduce(__m128i acc, const FoldConstants& k) noexcept {
    const __m128i kr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.red));
    if constexpr (Msb) {
        const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(acc, kr, 0x01), _mm_slli_si128(_mm_move_epi64(acc), 4));
        const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(s, kr, 0x11), s);
        const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t));
        const std::uint32_t hi = static_cast<std::uint32_t>(v >> 32);
        return bswap32(slice4_word(kBz2Slice8, 0, bswap32(hi))) ^ static_cast<std::uint32_t>(v);
    } else {
        const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(acc, kr, 0x00), _mm_slli_si128(_mm_srli_si128(acc, 8), 4));
        const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(s, kr, 0x10), s);
        const std::uint64_t v = static_cast<std::uint64_t>(_mm_extract_epi64(t, 1));
        return slice4_word(kCrc32Slice8, 0, static_cast<std::uint32_t>(v)) ^ static_cast<std::uint32_t>(v >> 32);
    }
}

template <bool Msb>
std::uint32_t fold_update(std::uint32_t reg, const std::uint8_t* p, std::size_t n, const FoldConstants& k) noexcept {
    __m128i x;
    if (n >= 256) {
        __m128i a[8];
        for (int i = 0; i < 8; ++i) a[i] = load16<Msb>(p + 16 * i);
        a[0] = _mm_xor_si128(a[0], initial<Msb>(reg));
        p += 128;
        n -= 128;
        const __m128i k8 = fold_k(k, 7);
        for (; n >= 128; n -= 128, p += 128)
            for (int i = 0; i < 8; ++i) a[i] = fold(a[i], k8, load16<Msb>(p + 16 * i));
        // Each accumulator moves forward by its own distance to the last.
        x = a[7];
        for (int i = 0; i < 7; ++i) x = fold(a[i], fold_k(k, 6 - i), x);
    } else {
        x = _mm_xor_si128(load16<Msb>(p), initial<Msb>(reg));
        p += 16;
        n -= 16;
        if (n >= 48) {
            __m128i b = load16<Msb>(p), c = load16<Msb>(p + 16), d = load16<Msb>(p + 32);
            p += 48;
            n -= 48;
            const __m128i k4 = fold_k(k, 3);
            for (; n >= 64; n -= 64, p += 64) {
                x = fold(x, k4, load16<Msb>(p));
                b = fold(b, k4, load16<Msb>(p + 16));
                c = fold(c, k4, load16<Msb>(p + 32));
                d = fold(d, k4, load16<Msb>(p + 48));
            }
            x = fold(x, fold_k(k, 2), fold(b, fold_k(k, 1), fold(c, fold_k(k, 0), d)));
        }
    }
    const __m128i k1 = fold_k(k, 0);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, k1, load16<Msb>(p));
    reg = reduce<Msb>(x, k);
    if constexpr (Msb)
        return n ? bswap32(slice8_update(kBz2Slice8, bswap32(reg), p, n)) : reg;
    else
        return n ? slice8_update(kCrc32Slice8, reg, p, n) : reg;
}

}  // namespace

std::uint32_t crc32_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < 16) return slice8_update(kCrc32Slice8, reg, p, n);
    return fold_update<false>(reg, p, n, kCrc32Fold);
}

std::uint32_t crc32_bz2_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept {
    if (n < 16) return bswap32(slice8_update(kBz2Slice8, bswap32(reg), p, n));
    return fold_update<true>(reg, p, n, kBz2Fold);
}

}  // namespace qel::checksum
