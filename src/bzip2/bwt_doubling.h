// Prefix doubling restricted to the B* rotations of the induced sort, and
// the period of a block.
#pragma once

#include <smmintrin.h>

#include <cstdint>

#include "bzip2/bwt_rotation_sort.h"
#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

// Do two rotations agree on their first kPrefixDepth bytes?
inline bool same_prefix(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    static_assert(kPrefixDepth == 32);
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i y = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
    return _mm_testz_si128(_mm_or_si128(x, y), _mm_or_si128(x, y)) != 0;
}

// Smallest p dividing n with s = u^(n/p), u = s[0, p); n when none.
std::uint32_t block_period(const std::uint8_t* s, std::uint32_t n) noexcept;

// Completes the order of the m B* rotations bs[0..m) of a block that is not
// a power of a shorter one. bs[0..done) are in their final order; the rest
// are ordered on their first kPrefixDepth bytes. pos: the B* positions in
// increasing order; bits: a bit per position, set at the B* positions, read
// 8 bytes at a time (so at least 8 * (n / 64 + 1) bytes); before[w]: the
// number of B* positions below 64 * w; rank, glen and key (m entries each)
// are scratch.
void sort_bstar_by_doubling(const RotationText& text, std::uint32_t* bs, std::uint32_t m, std::uint32_t done,
                            const std::uint32_t* pos, const std::uint8_t* bits, const std::uint32_t* before,
                            std::uint32_t* rank, std::int32_t* glen, std::uint32_t* key) noexcept;

}  // namespace qel::bzip2
