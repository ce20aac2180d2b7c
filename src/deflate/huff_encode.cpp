// Huffman coding of literal/match pairs into Deflate block data, least
// significant bit first. Long pair runs use per-call tables that combine each
// length code with its extra bits (and each distance slot with the rule for
// its extra bits), so that a match is one put into the 64-bit accumulator.
#include <algorithm>
#include <cstring>
#include <smmintrin.h>

#include "deflate_internal.h"

namespace qel::deflate {

namespace {

// A code with its length; len <= 50.
struct Bits {
    std::uint64_t code;
    std::uint32_t len;
};

// Code lengths above 16 do not occur in valid tables; clamping them (and
// masking the code to its length) keeps every shift defined on any input.
inline Bits table_code(const std::uint32_t* table, unsigned sym) noexcept {
    const std::uint32_t e = table[sym];
    const std::uint32_t len = std::min<std::uint32_t>(e >> 16, 16);
    return {(e & 0xFFFFu) & ((1u << len) - 1u), len};
}

inline Bits length_bits(const std::uint32_t* lit_codes, unsigned l) noexcept {
    const unsigned c = kLengthCode[l];
    const Bits s = table_code(lit_codes, 257 + c);
    const std::uint32_t extra = l - (kLengthBase[c] - 3u);
    return {s.code | (static_cast<std::uint64_t>(extra) << s.len), s.len + kLengthExtra[c]};
}

inline Bits distance_bits(const std::uint32_t* dist_codes, unsigned d) noexcept {
    unsigned k;
    if (d <= 256) {
        k = kDistCode[d - 1];
    } else {
        const unsigned i = 256 + ((d - 1) >> 7);
        // Distances above 32768 have no code; they cannot come from the
        // matchers and are coded as code 29 rather than read past the map.
        k = i < kDistCode.size() ? kDistCode[i] : 29u;
    }
    const Bits s = table_code(dist_codes, k);
    const std::uint32_t extra = (d - kDistBase[k]) & ((1u << kDistExtra[k]) - 1u);
    return {s.code | (static_cast<std::uint64_t>(extra) << s.len), s.len + kDistExtra[k]};
}

// Table entries of the long-run coder: code with extra bits, and length.
struct Packed {
    std::uint32_t code;
    std::uint32_t len;
};
inline Packed pack(const Bits& b) noexcept { return {static_cast<std::uint32_t>(b.code), b.len}; }
struct DistCode {
    std::uint16_t code, mask;  // mask: of the extra bits
    std::uint8_t len, total;   // code length; with the extra bits
};

struct Writer {
    std::uint64_t acc;
    std::uint32_t n;  // bits in acc, below 64
    std::uint8_t* dst;
    std::uint32_t idx;

    // Appends len <= 50 bits; whole 64-bit words go out as soon as they fill,
    // so nothing is written beyond the bytes the bits occupy.
    void put(std::uint64_t v, std::uint32_t len) noexcept {
        acc |= v << n;
        const std::uint32_t old = n;
        n += len;
        if (n >= 64) {
            core::store_le64(dst + idx, acc);
            idx += 8;
            n -= 64;
            acc = v >> (64 - old);
        }
    }
    void put(const Bits& b) noexcept { put(b.code, b.len); }
};

}  // namespace

void huff_encode(const std::uint8_t* lit, const std::uint16_t* dist, std::int32_t count, std::uint16_t* bit_buf,
                 std::uint32_t* bit_count, const std::uint32_t* lit_codes, const std::uint32_t* dist_codes,
                 std::uint8_t* dst, std::uint32_t* dst_index) noexcept {
    Writer w{*bit_buf, *bit_count, dst, *dst_index};
    // Whole bytes of the incoming bits go out first; the value holds 16 bits,
    // any count above that stands for zero bits.
    while (w.n >= 8) {
        w.dst[w.idx++] = static_cast<std::uint8_t>(w.acc);
        w.acc >>= 8;
        w.n -= 8;
    }
    w.acc &= (1u << w.n) - 1u;

    if (count > 2047) {
        // Per-call tables: literal codes and length codes with their extra
        // bits in one table (lengths from 256), and one distance table by
        // the slot of the distance-code map, (d - 1) for d <= 256, else
        // 256 + ((d - 1) >> 7); slots 512..767 (distances above 32768, which
        // have no code) take code 29, and the last slot is empty, for
        // literals. The extra bits of every code are the low bits of d - 1,
        // as each base minus one is a multiple of 2^extra (24576 for the
        // oversized distances too).
        Packed sym_tab[512];
        DistCode dist_tab[769];
        for (unsigned i = 0; i < 256; ++i) {
            sym_tab[i] = pack(table_code(lit_codes, i));
            sym_tab[256 + i] = pack(length_bits(lit_codes, i));
        }
        for (unsigned j = 0; j < 768; ++j) {
            const unsigned k = j < 256 ? kDistCode[j] : j < 258 ? 16u : j < 512 ? kDistCode[j] : 29u;
            const Bits c = table_code(dist_codes, k);
            dist_tab[j] = {static_cast<std::uint16_t>(c.code), static_cast<std::uint16_t>((1u << kDistExtra[k]) - 1u),
                           static_cast<std::uint8_t>(c.len), static_cast<std::uint8_t>(c.len + kDistExtra[k])};
        }
        dist_tab[768] = {0, 0, 0, 0};
        // The bits go to a local buffer, whole bytes out after every stretch
        // of pairs: each pair then ends with an unconditional 8-byte store
        // instead of an unpredictable flush test, and nothing lands past the
        // caller's bytes.
        constexpr std::int32_t kStretch = 1024;
        std::uint8_t out[kStretch * 50 / 8 + 8];
        std::uint64_t acc = w.acc;
        std::uint32_t n = w.n;  // below 8 between pairs
        auto put = [&](std::uint32_t& pos, std::uint64_t v, std::uint32_t len) {
            acc |= v << n;
            n += len;
            core::store_le64(out + pos, acc);
            pos += n >> 3;
            acc >>= n & 56u;
            n &= 7u;
        };
        for (std::int32_t i0 = 0; i0 < count; i0 += kStretch) {
            const std::int32_t i1 = count - i0 > kStretch ? i0 + kStretch : count;
            std::uint32_t pos = 0;
            std::int32_t i = i0;
            while (i < i1) {
                if (i + 8 <= i1) {
                    const __m128i d8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dist + i));
                    // Eight literals in a row (long in incompressible data)
                    // go two to a store.
                    if (_mm_testz_si128(d8, d8)) {
                        for (std::int32_t k = i; k < i + 8; k += 2) {
                            const Packed a = sym_tab[lit[k]], b = sym_tab[lit[k + 1]];
                            put(pos, a.code | static_cast<std::uint64_t>(b.code) << a.len, a.len + b.len);
                        }
                        i += 8;
                        continue;
                    }
                    // Table slots of eight pairs at once (literals: symbol
                    // table below 256 and the empty distance slot), then
                    // their bits, all before any of their stores: a load here
                    // waits behind older stores whose address is unknown, and
                    // each store's address depends on the pair before.
                    const __m128i zero = _mm_setzero_si128();
                    const __m128i is_lit = _mm_cmpeq_epi16(d8, zero);
                    const __m128i dm1 = _mm_sub_epi16(d8, _mm_set1_epi16(1));
                    const __m128i near = _mm_cmpeq_epi16(_mm_srli_epi16(dm1, 8), zero);
                    const __m128i far_slot = _mm_add_epi16(_mm_srli_epi16(dm1, 7), _mm_set1_epi16(256));
                    const __m128i slot = _mm_blendv_epi8(_mm_blendv_epi8(far_slot, dm1, near), _mm_set1_epi16(768), is_lit);
                    const __m128i lit8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lit + i)));
                    const __m128i sym = _mm_or_si128(lit8, _mm_andnot_si128(is_lit, _mm_set1_epi16(256)));
                    alignas(16) std::uint16_t slots[8], syms[8], dms[8];
                    _mm_store_si128(reinterpret_cast<__m128i*>(slots), slot);
                    _mm_store_si128(reinterpret_cast<__m128i*>(syms), sym);
                    _mm_store_si128(reinterpret_cast<__m128i*>(dms), dm1);
                    std::uint64_t v[8];
                    std::uint32_t len[8];
                    for (int k = 0; k < 8; ++k) {
                        const Packed a = sym_tab[syms[k]];
                        const DistCode f = dist_tab[slots[k]];
                        const std::uint32_t dv = f.code | ((dms[k] & f.mask) << f.len);
                        v[k] = a.code | (static_cast<std::uint64_t>(dv) << a.len);
                        len[k] = a.len + f.total;
                    }
                    for (int k = 0; k < 8; ++k) put(pos, v[k], len[k]);
                    i += 8;
                    continue;
                }
                // The last few pairs of a stretch, one at a time.
                const std::uint32_t d = dist[i];
                const std::uint32_t dm1 = d - 1u;  // literals: all ones, slot 768
                // A mask, not a condition the compiler would make a branch.
                const std::uint32_t far = 0u - static_cast<std::uint32_t>(dm1 >= 256);
                const std::uint32_t slot = std::min(dm1 ^ ((dm1 ^ (256u + (dm1 >> 7))) & far), 768u);
                const Packed a = sym_tab[lit[i] | static_cast<std::uint32_t>(d != 0) << 8];
                const DistCode f = dist_tab[slot];
                const std::uint32_t dv = f.code | ((dm1 & f.mask) << f.len);
                put(pos, a.code | (static_cast<std::uint64_t>(dv) << a.len), a.len + f.total);
                ++i;
            }
            std::memcpy(w.dst + w.idx, out, pos);
            w.idx += pos;
        }
        w.acc = acc;
        w.n = n;
    } else {
        for (std::int32_t i = 0; i < count; ++i) {
            const unsigned d = dist[i];
            if (d == 0) {
                w.put(table_code(lit_codes, lit[i]));
                continue;
            }
            w.put(length_bits(lit_codes, lit[i]));
            w.put(distance_bits(dist_codes, d));
        }
    }

    while (w.n >= 8) {
        w.dst[w.idx++] = static_cast<std::uint8_t>(w.acc);
        w.acc >>= 8;
        w.n -= 8;
    }
    *bit_buf = static_cast<std::uint16_t>(w.acc & ((1u << w.n) - 1u));
    *bit_count = w.n;
    *dst_index = w.idx;
}

}  // namespace qel::deflate
