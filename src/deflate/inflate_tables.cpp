// Decoding tables for Inflate: validation of the two canonical codes, the
// two-level tables (kind 1, also the built-in fixed table) and the
// single-level tables (kind 2).
#include <immintrin.h>

#include <array>
#include <cstring>
#include <type_traits>

#include "deflate/deflate_codes.h"
#include "deflate/inflate_internal.h"

namespace qel::deflate::inflate {
namespace {

struct CodeShape {
    std::uint16_t count[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned max_len = 0;
    bool any = false;
    bool complete = false;  // false also for the accepted single code of length 1
};

// Returns false for an over-subscribed code, an incomplete one (other than a
// single code of length 1) or a length above 15.
constexpr bool shape_code(const std::uint16_t* lens, std::uint32_t n, CodeShape& s) {
    for (std::uint32_t i = 0; i < n; ++i) {
        if (lens[i] > 15) return false;
        if (lens[i]) ++s.count[lens[i]];
    }
    // v: code space used, in units of the current length, from the shortest
    // length present on
    std::uint32_t v = 0;
    for (unsigned l = 1; l <= 15; ++l) {
        v = 2 * v + s.count[l];
        if (v > (1u << l)) return false;
        if (s.count[l]) s.max_len = l;
    }
    if (!s.max_len) return true;
    s.any = true;
    v >>= 15 - s.max_len;
    if (v == (1u << s.max_len)) {
        s.complete = true;
        return true;
    }
    return v == 1 && s.max_len == 1;
}

// next[l]: first canonical code of length l.
constexpr void first_codes(const CodeShape& s, std::uint32_t next[17]) {
    next[0] = 0;
    next[1] = 0;
    for (unsigned l = 1; l < 16; ++l) next[l + 1] = 2 * (next[l] + s.count[l]);
}

struct Rev8 {
    std::uint8_t v[256];
};
constexpr Rev8 kRev8 = [] {
    Rev8 t{};
    for (unsigned c = 0; c < 256; ++c) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i) r |= ((c >> i) & 1u) << (7 - i);
        t.v[c] = static_cast<std::uint8_t>(r);
    }
    return t;
}();

// Codes are at most 15 bits: two byte lookups instead of a loop per bit,
// which showed in the per-block build time.
constexpr std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    const std::uint32_t r16 = (std::uint32_t{kRev8.v[code & 0xFF]} << 8) | kRev8.v[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

constexpr void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// What a literal/length symbol decodes to in the two-level tables.
struct LitMeaning {
    unsigned cls;
    unsigned sym;
    unsigned extra;  // extra bits of a length code
};

constexpr LitMeaning lit_meaning(unsigned s) {
    if (s < 256) return {kClassLiteral, s, 0};
    if (s == 256) return {kClassEnd1, 0, 0};
    if (s < 286) {
        const unsigned c = s - 257;
        return {kClassLength, kLengthBase[c] - 3u, kLengthExtra[c]};
    }
    return {kClassInvalid, 0, 0};
}

// Value, extra bits and class bits of a symbol's entry without merging.
constexpr void sym_meaning(std::uint32_t i, bool is_lit, std::uint32_t& value, std::uint32_t& extra,
                           std::uint32_t& cls_bits) {
    if (is_lit) {
        const LitMeaning m = lit_meaning(i);
        cls_bits = m.cls == kClassLength ? kClassLength + m.extra : m.cls;
        value = m.sym;
        extra = m.extra;
    } else {
        extra = kDistExtra[i];
        cls_bits = extra;
        value = kDistBase[i];
    }
}

// Period in the primary table of a code of length l (0 when it has none):
// length plus extra bits when they merge, else the length.
constexpr unsigned primary_period(unsigned l, std::uint32_t i, bool is_lit) {
    if (l == 0 || l > kPrimaryBits) return 0;
    std::uint32_t value = 0, extra = 0, cls = 0;
    sym_meaning(i, is_lit, value, extra, cls);
    const bool length_code = is_lit ? (i > 256 && i < 286) : true;
    return length_code && extra && l + extra <= kPrimaryBits ? l + extra : l;
}

// n is a power of two; the small variable-sized copies of the doubling
// cost more through memcpy than in 16-byte moves.
constexpr void copy_area(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t n) {
    if (std::is_constant_evaluated() || n < 16) {
        for (std::uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (std::uint32_t i = 0; i < n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    }
}

// Writes one two-level code (literal/length when is_lit, else distance).
// `area` is the whole kind-1 area; lengths are already validated.
constexpr void fill_two_level(const std::uint16_t* lens, std::uint32_t n, const CodeShape& s, bool is_lit,
                              std::uint8_t* area) {
    std::uint32_t next[17] = {};
    first_codes(s, next);
    std::uint32_t first_of[17] = {};
    for (unsigned l = 0; l < 17; ++l) first_of[l] = next[l];

    // Region offsets of the secondary blocks, grouped by block length M.
    std::uint32_t off[17] = {};
    for (unsigned l = 11; l <= 15; ++l) {
        const std::uint32_t c = s.count[l];
        off[l + 1] = is_lit ? off[l] + c + (c & 1u) + (1u << (l - 9)) : off[l] + c + (1u << (l - 10));
    }

    // One pass over the symbols: canonical codes; for long codes the longest
    // length under each prefix; for the others the period in the primary
    // table (see below), counted per period.
    std::uint32_t codes[288] = {};
    std::uint8_t prefix_max[kPrimarySize] = {};
    std::uint16_t long_syms[288] = {};
    std::uint32_t n_long = 0;
    std::uint16_t by_period[kPrimaryBits + 1][288];  // symbols of primary codes by period
    std::uint32_t n_period[kPrimaryBits + 1] = {};
    for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned l = lens[i];
        if (!l) continue;
        codes[i] = next[l]++;
        if (l > kPrimaryBits) {
            const std::uint32_t p = codes[i] >> (l - kPrimaryBits);
            if (prefix_max[p] < l) prefix_max[p] = static_cast<std::uint8_t>(l);
            long_syms[n_long++] = static_cast<std::uint16_t>(i);
        } else {
            const unsigned t = primary_period(l, i, is_lit);
            by_period[t][n_period[t]++] = static_cast<std::uint16_t>(i);
        }
    }

    std::uint8_t* const lit_sym = area + kLitSymOff;
    std::uint8_t* const lit_info = area + kLitInfoOff;
    std::uint8_t* const dist_val = area + kDistValOff;
    std::uint8_t* const dist_info = area + kDistInfoOff;

    auto put = [&](std::uint32_t idx, std::uint32_t value, std::uint32_t info) {
        if (is_lit) {
            lit_sym[idx] = static_cast<std::uint8_t>(value);
            lit_info[idx] = static_cast<std::uint8_t>(info);
        } else {
            put16(dist_val + 2 * idx, value);
            dist_info[idx] = static_cast<std::uint8_t>(info);
        }
    };

    // Primary entries are placed once, below 2^t for a code that repeats
    // every 2^t entries (t = length, or length + extra bits when merged);
    // the table is then doubled one length at a time, which writes each
    // entry once with wide copies instead of strided byte stores. Doubling
    // from 2^(t-1) to 2^t comes before the codes of period 2^t are placed,
    // so it only ever copies shorter codes.
    auto double_to = [&](unsigned t) {
        const std::uint32_t h = 1u << (t - 1);
        if (is_lit) {
            copy_area(lit_sym + h, lit_sym, h);
            copy_area(lit_info + h, lit_info, h);
        } else {
            copy_area(dist_val + 2 * h, dist_val, 2 * h);
            copy_area(dist_info + h, dist_info, h);
        }
    };
    for (unsigned t = 1; t <= kPrimaryBits; ++t) {
        if (t > 1) double_to(t);
        for (std::uint32_t k = 0; k < n_period[t]; ++k) {
            const std::uint32_t i = by_period[t][k];
            const unsigned l = lens[i];
            std::uint32_t value, extra, cls_bits;
            sym_meaning(i, is_lit, value, extra, cls_bits);
            const std::uint32_t rev = reverse_bits(codes[i], l);
            if (t != l) {
                const unsigned merged_cls = is_lit ? kClassLength : 0u;
                for (std::uint32_t x = 0; x < (1u << extra); ++x) put(rev | (x << l), value + x, (merged_cls << 4) | t);
            } else {
                put(rev, value, (cls_bits << 4) | l);
            }
        }
    }

    for (std::uint32_t k = 0; k < n_long; ++k) {
        const std::uint32_t i = long_syms[k];
        const unsigned l = lens[i];
        // secondary entries never merge extra bits
        std::uint32_t value, extra, cls_bits;
        sym_meaning(i, is_lit, value, extra, cls_bits);
        const std::uint32_t code = codes[i];
        {
            const std::uint32_t p = code >> (l - kPrimaryBits);
            const unsigned m = prefix_max[p];
            const std::uint32_t start = off[m] + ((p - (first_of[m] >> (m - kPrimaryBits))) << (m - kPrimaryBits));
            put(reverse_bits(p, kPrimaryBits), is_lit ? start / 2 : start, m);
            const std::uint32_t low = code & ((1u << (l - kPrimaryBits)) - 1u);
            const std::uint32_t from = kPrimarySize + start + (low << (m - l));
            for (std::uint32_t j = 0; j < (1u << (m - l)); ++j) put(from + j, value, (cls_bits << 4) | l);
        }
    }

    // Only an incomplete code leaves primary entries unreached; they must not
    // decode as literal 0 or distance 0 consuming no bits.
    if (!s.complete) {
        for (std::uint32_t idx = 0; idx < kPrimarySize; ++idx) {
            if (is_lit && lit_info[idx] == 0) lit_info[idx] = kClassInvalid << 4;
            if (!is_lit && dist_info[idx] == 0) dist_info[idx] = kDistInvalid;
        }
    }
}

constexpr void build_kind1(const std::uint16_t* lens, std::uint32_t nlit, std::uint32_t ndist, const CodeShape& lit,
                           const CodeShape& dist, std::uint8_t* area) {
    if (std::is_constant_evaluated()) {
        for (unsigned i = 0; i < kKind1Size; ++i) area[i] = 0;
    } else {
        std::memset(area, 0, kKind1Size);
    }
    fill_two_level(lens, nlit, lit, true, area);
    fill_two_level(lens + nlit, ndist, dist, false, area);
}

constexpr auto kFixedTable = [] {
    std::array<std::uint8_t, kKind1Size> t{};
    std::uint16_t lens[288 + 32] = {};
    for (unsigned i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (unsigned i = 0; i < 30; ++i) lens[288 + i] = 5;
    CodeShape lit, dist;
    shape_code(lens, 288, lit);
    shape_code(lens + 288, 30, dist);
    build_kind1(lens, 288, 30, lit, dist, t.data());
    // Symbols 286 and 287 (codes 11000110 and 11000111) are invalid; so are
    // distance codes 30 and 31 (11110, 11111), which the 30 lengths leave
    // unassigned.
    for (std::uint32_t code = 0xC6; code <= 0xC7; ++code)
        for (std::uint32_t idx = reverse_bits(code, 8); idx < kPrimarySize; idx += 256) {
            t[kLitInfoOff + idx] = (kClassInvalid << 4) | 8;
            t[kLitSymOff + idx] = 0;
        }
    for (std::uint32_t code = 30; code <= 31; ++code)
        for (std::uint32_t idx = reverse_bits(code, 5); idx < kPrimarySize; idx += 32) {
            t[kDistInfoOff + idx] = kDistInvalid | 5;
            t[kDistValOff + 2 * idx] = 0;
            t[kDistValOff + 2 * idx + 1] = 0;
        }
    return t;
}();

static_assert(kFixedTable[kLitInfoOff + 0] == ((kClassEnd1 << 4) | 7), "symbol 256 is code 0000000");
static_assert(kFixedTable[kLitSymOff + 0x0C] == 0 && kFixedTable[kLitInfoOff + 0x0C] == 0x08,
              "literal 0 is code 00110000");

// Kind-2 literal/length entries of symbols 256..285 without the code length.
constexpr auto kLen2Entries = [] {
    std::array<std::uint16_t, 30> t{};
    t[0] = kClassEnd2 << 4;
    for (unsigned c = 0; c < 29; ++c)
        t[c + 1] = static_cast<std::uint16_t>(((kLengthBase[c] - 3u) << 8) | ((kClassLength + kLengthExtra[c]) << 4));
    return t;
}();

void build_kind2(const std::uint16_t* lens, std::uint32_t nlit, std::uint32_t ndist, const CodeShape& lit,
                 const CodeShape& dist, std::uint8_t* area) noexcept {
    const unsigned lbits = lit.max_len;
    const unsigned dbits = dist.max_len;
    std::uint8_t* const lit_tab = area;
    std::uint8_t* const dist_info = area + 2 * (1u << lbits);
    std::uint8_t* const dist_val = dist_info + kDist2InfoSlots;

    // A complete code covers every entry; an incomplete one (a single code of
    // length 1, or no distance code) is first marked invalid throughout.
    if (!lit.complete)
        for (std::uint32_t i = 0; i < (1u << lbits); ++i) put16(lit_tab + 2 * i, kClassInvalid << 4);
    if (!dist.complete)
        for (std::uint32_t i = 0; i < (1u << dbits); ++i) {
            dist_info[i] = kDistInvalid;
            put16(dist_val + 2 * i, 0);
        }

    std::uint32_t next[17] = {};
    first_codes(lit, next);
    for (std::uint32_t s = 0; s < nlit; ++s) {
        const unsigned l = lens[s];
        if (!l) continue;
        std::uint32_t entry;
        if (s < 256) entry = s << 8;
        else if (s < 286) entry = kLen2Entries[s - 256];
        else entry = kClassInvalid << 4;
        entry |= l;
        for (std::uint32_t idx = reverse_bits(next[l]++, l); idx < (1u << lbits); idx += 1u << l)
            put16(lit_tab + 2 * idx, entry);
    }

    first_codes(dist, next);
    for (std::uint32_t c = 0; c < ndist; ++c) {
        const unsigned l = lens[nlit + c];
        if (!l) continue;
        const std::uint8_t info = static_cast<std::uint8_t>((kDistExtra[c] << 4) | l);
        for (std::uint32_t idx = reverse_bits(next[l]++, l); idx < (1u << dbits); idx += 1u << l) {
            dist_info[idx] = info;
            put16(dist_val + 2 * idx, kDistBase[c]);
        }
    }
}

}  // namespace

const std::uint8_t* fixed_table() noexcept { return kFixedTable.data(); }

QelStatus build_tables(const std::uint16_t* lens, std::uint32_t nlit, std::uint32_t ndist,
                       QelInflateTable& tbl) noexcept {
    CodeShape lit{}, dist{};
    if (!shape_code(lens, nlit, lit) || !lit.any) return qelStatusDataError;
    if (!shape_code(lens + nlit, ndist, dist)) return qelStatusDataError;

    if (lit.max_len <= kMaxLitBits2 && dist.max_len <= kMaxDistBits2) {
        tbl.kind = 2;
        tbl.maxLitLen = lit.max_len;
        tbl.maxDistLen = dist.max_len;
        if (nlit < 257 || lens[256] == 0) return qelStatusDataError;
        build_kind2(lens, nlit, ndist, lit, dist, tbl.codeTable);
        return qelStatusOk;
    }
    tbl.kind = 1;
    build_kind1(lens, nlit, ndist, lit, dist, tbl.codeTable);
    return qelStatusOk;
}

}  // namespace qel::deflate::inflate
