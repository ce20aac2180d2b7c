// Huffman coding of literal/match pairs into Deflate block data, least
// significant bit first. Long pair runs first combine each length code with
// its extra bits (and each short distance likewise) so that a match is one
// put into the 64-bit accumulator.
#include <algorithm>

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
        // Per-call tables: literal codes, length codes with their extra
        // bits, distances up to 256 with their extra bits (entry 0 empty,
        // for literals), and the longer distances by (d - 1) >> 7.
        Bits lit_tab[256], len_tab[256], near_tab[257];
        struct Far {
            std::uint32_t code, len, base, extra, mask;
        } far_tab[512];
        near_tab[0] = {0, 0};
        for (unsigned i = 0; i < 256; ++i) {
            lit_tab[i] = table_code(lit_codes, i);
            len_tab[i] = length_bits(lit_codes, i);
            near_tab[i + 1] = distance_bits(dist_codes, i + 1);
        }
        for (unsigned i = 0; i < 512; ++i) {
            const unsigned k = i < 256 ? (i < 2 ? 16u : kDistCode[256 + i]) : 29u;
            const Bits c = table_code(dist_codes, k);
            far_tab[i] = {static_cast<std::uint32_t>(c.code), c.len, kDistBase[k], kDistExtra[k],
                          (1u << kDistExtra[k]) - 1u};
        }
        for (std::int32_t i = 0; i < count; ++i) {
            // Branch-free: literals and matches mix unpredictably.
            const unsigned d = dist[i];
            const Bits& a = (d != 0 ? len_tab : lit_tab)[lit[i]];
            const Bits& nr = near_tab[d <= 256 ? d : 0];
            const Far& f = far_tab[((d - 1u) >> 7) & 511u];
            const std::uint64_t fv = f.code | (static_cast<std::uint64_t>((d - f.base) & f.mask) << f.len);
            const bool far = d > 256;
            const std::uint64_t dv = far ? fv : nr.code;
            const std::uint32_t dl = far ? f.len + f.extra : nr.len;
            w.put(a.code | (dv << a.len), a.len + dl);
        }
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
