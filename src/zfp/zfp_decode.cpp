// ZFP block decoder: the steps of the encoder undone in reverse order.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "zfp_block.h"

namespace qel::zfp {

namespace {

// Inverse of the lifting steps, four lanes at once, wrapping arithmetic.
inline void inverse_lift(__m128i& a, __m128i& b, __m128i& c, __m128i& d) noexcept {
    b = _mm_add_epi32(b, _mm_srai_epi32(d, 1));
    d = _mm_sub_epi32(d, _mm_srai_epi32(b, 1));
    b = _mm_add_epi32(b, d);
    d = _mm_slli_epi32(d, 1);
    d = _mm_sub_epi32(d, b);
    c = _mm_add_epi32(c, a);
    a = _mm_slli_epi32(a, 1);
    a = _mm_sub_epi32(a, c);
    b = _mm_add_epi32(b, c);
    c = _mm_slli_epi32(c, 1);
    c = _mm_sub_epi32(c, b);
    d = _mm_add_epi32(d, a);
    a = _mm_slli_epi32(a, 1);
    a = _mm_sub_epi32(a, d);
}

inline void transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) noexcept {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// Byte planes of the coefficients being rebuilt: plane j holds byte (3 - j)
// of every coefficient, 16 a vector. Each decoded bit plane is shifted in
// at the bottom of its byte plane.
struct PlaneBuilder {
    __m128i v[4][4];

    PlaneBuilder() noexcept {
        for (auto& plane : v)
            for (auto& x : plane) x = _mm_setzero_si128();
    }

    inline void push(int j, std::uint64_t x) noexcept {
        const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
        const __m128i xv = _mm_cvtsi64_si128(static_cast<long long>(x));
        for (int g = 0; g < 4; ++g) {
            // Bytes 2g and 2g + 1 of x, each spread over eight lanes.
            const __m128i sel = _mm_setr_epi8(static_cast<char>(2 * g), static_cast<char>(2 * g), static_cast<char>(2 * g),
                                              static_cast<char>(2 * g), static_cast<char>(2 * g), static_cast<char>(2 * g),
                                              static_cast<char>(2 * g), static_cast<char>(2 * g),
                                              static_cast<char>(2 * g + 1), static_cast<char>(2 * g + 1),
                                              static_cast<char>(2 * g + 1), static_cast<char>(2 * g + 1),
                                              static_cast<char>(2 * g + 1), static_cast<char>(2 * g + 1),
                                              static_cast<char>(2 * g + 1), static_cast<char>(2 * g + 1));
            const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(xv, sel), bits), bits);
            v[j][g] = _mm_sub_epi8(_mm_add_epi8(v[j][g], v[j][g]), set);
        }
    }
    inline void shift(int j, int by) noexcept {
        if (by == 0) return;
        const __m128i keep = _mm_set1_epi8(static_cast<char>((0xFF << by) & 0xFF));
        for (int g = 0; g < 4; ++g) v[j][g] = _mm_and_si128(_mm_slli_epi16(v[j][g], by), keep);
    }
    // Back to 32-bit values, in the order the byte planes hold them.
    inline void coefficients(std::uint32_t* u) const noexcept {
        const __m128i scatter = _mm_setr_epi8(12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3);
        for (int g = 0; g < 4; ++g) {
            __m128i r0 = v[0][g], r1 = v[1][g], r2 = v[2][g], r3 = v[3][g];
            transpose(r0, r1, r2, r3);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * g), _mm_shuffle_epi8(r0, scatter));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * g + 4), _mm_shuffle_epi8(r1, scatter));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * g + 8), _mm_shuffle_epi8(r2, scatter));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * g + 12), _mm_shuffle_epi8(r3, scatter));
        }
    }
};

inline void store_block(const float* f, float* dst, std::int32_t row_stride, std::int32_t plane_stride) noexcept {
    auto* base = reinterpret_cast<std::uint8_t*>(dst);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            std::memcpy(base + static_cast<std::ptrdiff_t>(y) * row_stride + static_cast<std::ptrdiff_t>(z) * plane_stride,
                        f + 4 * y + 16 * z, 16);
}

inline bool decode(BitReader& r, const Params& prm, float* dst, std::int32_t row_stride,
                   std::int32_t plane_stride) noexcept {
    const bool coded = r.get_bit();
    if (r.failed) return false;
    if (!coded) {
        alignas(16) float zeros[64] = {};
        store_block(zeros, dst, row_stride, plane_stride);
        if (prm.min_bits >= 2) r.skip(static_cast<std::uint64_t>(prm.min_bits) - 1);
        return !r.failed;
    }
    const std::int32_t e = static_cast<std::int32_t>(r.get(8));
    const std::int64_t prec = std::min<std::int64_t>(prm.max_prec, std::int64_t{e} - prm.min_exp - 119);
    const int kmin = prec >= 32 ? 0 : prec <= 0 ? 32 : 32 - static_cast<int>(prec);

    const std::int64_t budget = std::int64_t{prm.max_bits} - 9;
    std::int64_t bits = budget;
    PlaneBuilder pb;
    int k = 31;
    unsigned n = 0;
    for (; k >= kmin && bits > 0; --k) {
        const unsigned t = static_cast<unsigned>(std::min<std::int64_t>(n, bits));
        std::uint64_t x = r.get(t);
        bits -= t;
        while (n < 64 && bits > 0) {
            --bits;
            if (!r.get_bit()) break;
            // Zeros up to a 1, as many as 63 - n and the budget allow.
            const unsigned lim = static_cast<unsigned>(std::min<std::int64_t>(63 - n, bits));
            bool one = false;
            const unsigned read = r.scan_to_one(lim, one);
            bits -= read;
            n += one ? read - 1 : read;
            x |= 1ull << n;
            ++n;
        }
        if (r.failed) return false;
        pb.push(3 - k / 8, x);
    }
    // Planes not read are zero: finish the byte plane the last one went to.
    if (k >= 0 && k < 31) pb.shift(3 - (k + 1) / 8, (k + 1) % 8);
    const std::int64_t used = budget - bits;
    if (std::int64_t{prm.min_bits} - 9 > used) r.skip(static_cast<std::uint64_t>(std::int64_t{prm.min_bits} - 9 - used));
    if (r.failed) return false;

    // Byte planes to block order, then coefficients out of negabinary.
    for (auto& plane : pb.v) permute_bytes(plane, kFromSequency);
    alignas(16) std::uint32_t u[64];
    pb.coefficients(u);
    const __m128i nb = _mm_set1_epi32(static_cast<int>(0xAAAAAAAAu));
    __m128i v[16];  // v[y + 4z]: the row at (y, z), lanes over x
    for (int i = 0; i < 16; ++i)
        v[i] = _mm_sub_epi32(_mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(u + 4 * i)), nb), nb);
    for (int y = 0; y < 4; ++y) inverse_lift(v[y], v[y + 4], v[y + 8], v[y + 12]);
    for (int z = 0; z < 4; ++z) inverse_lift(v[4 * z], v[4 * z + 1], v[4 * z + 2], v[4 * z + 3]);
    // Along x: transpose each plane so that x runs across the vectors.
    for (int z = 0; z < 4; ++z) {
        __m128i* p = v + 4 * z;
        transpose(p[0], p[1], p[2], p[3]);
        inverse_lift(p[0], p[1], p[2], p[3]);
        transpose(p[0], p[1], p[2], p[3]);
    }

    // 2^(e - 157) is a normal float for e >= 31; smaller blocks become zeros.
    float s = 0.0f;
    if (e >= 31) {
        const std::uint32_t sbits = static_cast<std::uint32_t>(e - 157 + 127) << 23;
        std::memcpy(&s, &sbits, 4);
    }
    alignas(16) float f[64];
    const __m128 vs = _mm_set1_ps(s);
    for (int i = 0; i < 16; ++i) _mm_store_ps(f + 4 * i, _mm_mul_ps(_mm_cvtepi32_ps(v[i]), vs));
    store_block(f, dst, row_stride, plane_stride);
    return true;
}

}  // namespace

bool decode_block(BitReader& in, const Params& prm, float* dst, std::int32_t row_stride,
                  std::int32_t plane_stride) noexcept {
    // A local copy keeps the bit buffer in registers.
    BitReader r = in;
    const bool ok = decode(r, prm, dst, row_stride, plane_stride);
    in = r;
    return ok;
}

}  // namespace qel::zfp
