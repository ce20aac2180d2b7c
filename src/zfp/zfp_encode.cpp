// ZFP block encoder: block exponent, quantisation, decorrelating transform,
// sequency order and negabinary, then group-tested bit planes.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "zfp_block.h"

namespace qel::zfp {

namespace {

// (t + 2^(k-1) - 1 + bit k of t) >> k: division by 2^k, halves to even.
template <int K>
inline std::int32_t round_shift(std::int64_t t) noexcept {
    return static_cast<std::int32_t>((t + (1 << (K - 1)) - 1 + ((t >> K) & 1)) >> K);
}

// Exactly rounded transform along x of every row of four.
inline void forward_x(std::int32_t* q) noexcept {
    for (int r = 0; r < 16; ++r) {
        std::int32_t* v = q + 4 * r;
        const std::int64_t a = v[0], b = v[1], c = v[2], d = v[3];
        v[0] = round_shift<2>(a + b + c + d);
        v[1] = round_shift<4>(5 * a + b - c - 5 * d);
        v[2] = round_shift<2>(-a + b + c - d);
        v[3] = round_shift<3>(-a + 3 * b - 3 * c + d);
    }
}

// The lifting steps on four lanes at once; wrapping 32-bit arithmetic.
inline void forward_lift(__m128i& a, __m128i& b, __m128i& c, __m128i& d) noexcept {
    a = _mm_add_epi32(a, d);
    a = _mm_srai_epi32(a, 1);
    d = _mm_sub_epi32(d, a);
    c = _mm_add_epi32(c, b);
    c = _mm_srai_epi32(c, 1);
    b = _mm_sub_epi32(b, c);
    a = _mm_add_epi32(a, c);
    a = _mm_srai_epi32(a, 1);
    c = _mm_sub_epi32(c, a);
    d = _mm_add_epi32(d, b);
    d = _mm_srai_epi32(d, 1);
    b = _mm_sub_epi32(b, d);
    d = _mm_add_epi32(d, _mm_srai_epi32(b, 1));
    b = _mm_sub_epi32(b, _mm_srai_epi32(d, 1));
}

// The 64 coefficients' bit planes, top byte plane first: plane j holds byte
// (3 - j) of every coefficient, 16 coefficients a vector, in order.
struct BytePlanes {
    __m128i v[4][4];  // [byte plane][group of 16]
};

inline BytePlanes byte_planes(const std::uint32_t* u) noexcept {
    const __m128i gather = _mm_setr_epi8(3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12);
    BytePlanes bp;
    for (int g = 0; g < 4; ++g) {
        __m128i r[4];
        for (int i = 0; i < 4; ++i)
            r[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * g + 4 * i)), gather);
        const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
        const __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        bp.v[0][g] = _mm_unpacklo_epi64(t0, t1);
        bp.v[1][g] = _mm_unpackhi_epi64(t0, t1);
        bp.v[2][g] = _mm_unpacklo_epi64(t2, t3);
        bp.v[3][g] = _mm_unpackhi_epi64(t2, t3);
    }
    return bp;
}

// Bit plane from the top bits of a byte plane, which then moves up one bit.
inline std::uint64_t next_plane(__m128i (&v)[4]) noexcept {
    std::uint64_t x = 0;
    for (int g = 0; g < 4; ++g) {
        x |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v[g]))) << (16 * g);
        v[g] = _mm_add_epi8(v[g], v[g]);
    }
    return x;
}

inline bool encode(BitWriter& w, const Params& prm, const float* src, std::int32_t row_stride,
                   std::int32_t plane_stride) noexcept {
    alignas(16) float f[64];
    const auto* base = reinterpret_cast<const std::uint8_t*>(src);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            std::memcpy(f + 4 * y + 16 * z,
                        base + static_cast<std::ptrdiff_t>(y) * row_stride + static_cast<std::ptrdiff_t>(z) * plane_stride,
                        16);

    // Largest magnitude: bit patterns of non-negative floats order as integers.
    __m128i mx = _mm_setzero_si128();
    const __m128i abs_mask = _mm_set1_epi32(0x7FFFFFFF);
    for (int i = 0; i < 64; i += 4)
        mx = _mm_max_epu32(mx, _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(f + i)), abs_mask));
    mx = _mm_max_epu32(mx, _mm_shuffle_epi32(mx, 0x4E));
    mx = _mm_max_epu32(mx, _mm_shuffle_epi32(mx, 0xB1));
    const std::uint32_t mbits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(mx));
    const std::int32_t emax = mbits == 0 ? -127 : static_cast<std::int32_t>(mbits >> 23) - 126;

    const std::int64_t prec =
        std::min<std::int64_t>(prm.max_prec, std::max<std::int64_t>(0, std::int64_t{emax} - prm.min_exp + 8));
    if (prec <= 0 || emax == -127) {
        w.put(0, 1);
        if (prm.min_bits >= 2) w.put_zeros(static_cast<std::uint64_t>(prm.min_bits) - 1);
        return !w.failed;
    }
    w.put((2u * static_cast<std::uint32_t>(emax + 127) + 1) & 0x1FF, 9);

    // Quantise by 2^(30 - emax), the exponent capped at 127; the vector
    // conversion truncates and is defined for every input.
    const int sexp = std::min(157 - emax, 254) - 127;
    std::uint32_t sbits = static_cast<std::uint32_t>(sexp + 127) << 23;
    float s;
    std::memcpy(&s, &sbits, 4);
    alignas(16) std::int32_t q[64];
    const __m128 vs = _mm_set1_ps(s);
    for (int i = 0; i < 64; i += 4)
        _mm_store_si128(reinterpret_cast<__m128i*>(q + i), _mm_cvttps_epi32(_mm_mul_ps(_mm_load_ps(f + i), vs)));

    forward_x(q);
    __m128i v[16];  // v[y + 4z]: the row at (y, z), lanes over x
    for (int i = 0; i < 16; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(q + 4 * i));
    for (int z = 0; z < 4; ++z) forward_lift(v[4 * z], v[4 * z + 1], v[4 * z + 2], v[4 * z + 3]);
    for (int y = 0; y < 4; ++y) forward_lift(v[y], v[y + 4], v[y + 8], v[y + 12]);
    // Negabinary, still in block order; the byte planes are then put in
    // sequency order.
    alignas(16) std::uint32_t u[64];
    const __m128i nb = _mm_set1_epi32(static_cast<int>(0xAAAAAAAAu));
    for (int i = 0; i < 16; ++i)
        _mm_store_si128(reinterpret_cast<__m128i*>(u + 4 * i), _mm_xor_si128(_mm_add_epi32(v[i], nb), nb));

    // Bit planes from 31 down to kmin while the budget lasts.
    const std::int64_t budget = std::int64_t{prm.max_bits} - 9;
    std::int64_t bits = budget;
    const int kmin = prec >= 32 ? 0 : 32 - static_cast<int>(prec);
    if (bits > 0) {
        BytePlanes bp = byte_planes(u);
        for (auto& plane : bp.v) permute_bytes(plane, kToSequency);
        unsigned n = 0;
        for (int k = 31; k >= kmin && bits > 0; --k) {
            std::uint64_t x = next_plane(bp.v[3 - k / 8]);
            // The coefficients already significant send their bits verbatim.
            const unsigned t = static_cast<unsigned>(std::min<std::int64_t>(n, bits));
            w.put(x & low_mask(t), t);
            bits -= t;
            x = t >= 64 ? 0 : x >> t;
            // Group tests: is any further coefficient significant, and which.
            while (n < 64 && bits > 0) {
                --bits;
                if (!x) {
                    w.put(0, 1);
                    break;
                }
                w.put(1, 1);
                const unsigned lim = static_cast<unsigned>(std::min<std::int64_t>(63 - n, bits));
                const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(x));
                if (zeros < lim) {
                    // zeros 0 bits, then the 1 that ends the search
                    w.put(1ull << zeros, zeros + 1);
                    bits -= zeros + 1;
                    x >>= zeros;
                    n += zeros;
                } else {
                    w.put(0, lim);
                    bits -= lim;
                    x >>= lim;
                    n += lim;
                }
                x >>= 1;
                ++n;
            }
        }
    }
    const std::int64_t used = budget - bits;
    if (std::int64_t{prm.min_bits} - 9 > used) w.put_zeros(static_cast<std::uint64_t>(std::int64_t{prm.min_bits} - 9 - used));
    return !w.failed;
}

}  // namespace

bool encode_block(BitWriter& out, const Params& prm, const float* src, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept {
    // A local copy keeps the bit buffer in registers.
    BitWriter w = out;
    const bool ok = encode(w, prm, src, row_stride, plane_stride);
    out = w;
    return ok;
}

}  // namespace qel::zfp
