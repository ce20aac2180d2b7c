// The inflate loop: a careful state machine that can stop and resume at any
// bit, and a fast loop for the bulk of a block that keeps a 64-bit bit
// buffer and runs while margins keep it away from both buffer ends. Both
// produce the same bytes and stop at the same elements.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "core/cpu_features.h"
#include "deflate/inflate_internal.h"

// inflate_decode_avx2.cpp compiles this same file again for processors with
// BMI2, under another entry name.
#ifndef QEL_INFLATE_ENTRY
#define QEL_INFLATE_ENTRY inflate_block_portable
#endif

namespace qel::deflate::inflate {
namespace {

// This file is also compiled with AVX2 enabled; everything the loop calls is
// local to the file, so no out-of-line copy built for one instruction set
// can be picked by the linker for the other.
inline std::uint16_t ld16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint64_t ld64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

enum State : std::uint32_t {
    kStateLitLen = 1,
    kStateLenExtra = 2,
    kStateDist = 3,
    kStateDistExtra = 4,
    kStateCopy = 5,
    kStateLiteral = 6,
};

// What a table lookup resolved to.
enum Sym : unsigned { kSymLiteral, kSymLength, kSymEnd, kSymInvalid };

struct Tables {
    const std::uint8_t* base;
    unsigned lbits;  // kind 2
    unsigned dbits;  // kind 2
};

struct Window {
    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t idx;
};

// Reverses the low k (0..5) bits: the first secondary bit to arrive is the
// top bit of the secondary index.
struct Rev5 {
    std::uint8_t v[32];
};
constexpr Rev5 kRev5 = [] {
    Rev5 t{};
    for (unsigned v = 0; v < 32; ++v) {
        unsigned r = 0;
        for (unsigned i = 0; i < 5; ++i) r |= ((v >> i) & 1u) << (4 - i);
        t.v[v] = static_cast<std::uint8_t>(r);
    }
    return t;
}();

inline std::uint32_t secondary_index(std::uint64_t buf, unsigned m) {
    return kRev5.v[(buf >> kPrimaryBits) & 31u] >> (15 - m);
}

struct LitEntry {
    unsigned bits;   // stream bits the entry consumes
    unsigned sym;    // kSym*
    unsigned value;  // literal byte, or length - 3
    unsigned extra;  // extra bits of a length still to read
};

struct DistEntry {
    unsigned bits;
    unsigned info;  // extra << 4 | bits; 0xE0 and above invalid
    unsigned value;
};

// Lookups read only bits the caller has (bits above the count are zero), so
// an entry longer than the bits held is detected by comparing `bits`.
template <bool kTwo>
inline LitEntry lit_lookup(const Tables& t, std::uint64_t buf) {
    if constexpr (kTwo) {
        const std::uint8_t* sym = t.base + kLitSymOff;
        const std::uint8_t* inf = t.base + kLitInfoOff;
        std::uint32_t idx = static_cast<std::uint32_t>(buf) & (kPrimarySize - 1);
        unsigned info = inf[idx];
        unsigned val = sym[idx];
        unsigned n = info & 15u;
        if (n > kPrimaryBits) {
            if (2 * val + (1u << (n - kPrimaryBits)) > kLitSecondary) return {0, kSymInvalid, 0, 0};
            idx = kPrimarySize + 2 * val + secondary_index(buf, n);
            info = inf[idx];
            val = sym[idx];
            n = info & 15u;
        }
        const unsigned cls = info >> 4;
        if (cls == kClassLiteral) return {n, kSymLiteral, val, 0};
        if (cls >= kClassLength && cls <= kClassLength + 5) return {n, kSymLength, val, cls - kClassLength};
        if (cls == kClassEnd1) return {n, kSymEnd, 0, 0};
        return {n, kSymInvalid, 0, 0};
    } else {
        const std::uint32_t e =
            ld16(t.base + 2 * (static_cast<std::uint32_t>(buf) & ((1u << t.lbits) - 1)));
        const unsigned n = e & 15u, cls = (e >> 4) & 15u, val = e >> 8;
        if (cls == kClassLiteral) return {n, kSymLiteral, val, 0};
        if (cls >= kClassLength && cls <= kClassLength + 5) return {n, kSymLength, val, cls - kClassLength};
        if (cls == kClassEnd2) return {n, kSymEnd, 0, 0};
        return {n, kSymInvalid, 0, 0};
    }
}

template <bool kTwo>
inline DistEntry dist_lookup(const Tables& t, std::uint64_t buf) {
    if constexpr (kTwo) {
        const std::uint8_t* vals = t.base + kDistValOff;
        const std::uint8_t* inf = t.base + kDistInfoOff;
        std::uint32_t idx = static_cast<std::uint32_t>(buf) & (kPrimarySize - 1);
        unsigned info = inf[idx];
        unsigned val = ld16(vals + 2 * idx);
        unsigned n = info & 15u;
        if (n > kPrimaryBits) {
            if (val + (1u << (n - kPrimaryBits)) > kDistSecondary) return {0, kDistInvalid, 0};
            idx = kPrimarySize + val + secondary_index(buf, n);
            info = inf[idx];
            val = ld16(vals + 2 * idx);
            n = info & 15u;
        }
        return {n, info, val};
    } else {
        const std::uint32_t idx = static_cast<std::uint32_t>(buf) & ((1u << t.dbits) - 1);
        const std::uint8_t* inf = t.base + 2 * (1u << t.lbits);
        const unsigned info = inf[idx];
        return {info & 15u, info, ld16(inf + kDist2InfoSlots + 2 * idx)};
    }
}

// Copies `count` bytes of a match whose first `back` bytes (back >= 1,
// back <= window size) lie in the circular window; the rest come from the
// output buffer at the same distance.
inline void copy_from_window(std::uint8_t* out, std::uint32_t count, std::uint32_t back, std::uint32_t dist,
                             const Window& w) {
    std::uint32_t pos = back <= w.idx ? w.idx - back : w.idx + w.size - back;
    const std::uint32_t from_win = count < back ? count : back;
    std::uint32_t done = 0;
    while (done < from_win) {
        std::uint32_t run = w.size - pos;
        if (run > from_win - done) run = from_win - done;
        std::memcpy(out + done, w.data + pos, run);
        done += run;
        pos += run;
        if (pos == w.size) pos = 0;
    }
    const std::uint8_t* from = out - dist;
    for (; done < count; ++done) out[done] = from[done];
}

inline void copy_bytewise(std::uint8_t* out, std::uint32_t count, std::uint32_t dist) {
    const std::uint8_t* from = out - dist;
    for (std::uint32_t i = 0; i < count; ++i) out[i] = from[i];
}

// Pattern masks for distances below 16: the first 16 bytes of the repeating
// pattern, and the step from one 16-byte chunk of it to the next.
struct alignas(16) PatternMasks {
    std::uint8_t first[16][16];
    std::uint8_t next[16][16];
};
constexpr PatternMasks kPattern = [] {
    PatternMasks m{};
    for (unsigned d = 1; d < 16; ++d)
        for (unsigned i = 0; i < 16; ++i) {
            m.first[d][i] = static_cast<std::uint8_t>(i % d);
            m.next[d][i] = static_cast<std::uint8_t>((i + 16) % d);
        }
    return m;
}();

// In-buffer match copy that writes whole 16-byte chunks, at least 32 bytes
// and up to 31 bytes past the match; the caller guarantees that much room.
inline void copy_match_wide(std::uint8_t* out, std::uint32_t dist, std::uint32_t len) {
    std::uint8_t* const end = out + len;
    const std::uint8_t* src = out - dist;
    auto ld = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto st = [](std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    if (__builtin_expect(dist >= 16, 1)) {
        // chunks of 16 never overlap their source
        st(out, ld(src));
        st(out + 16, ld(src + 16));
        out += 32;
        src += 32;
        while (out < end) {
            st(out, ld(src));
            out += 16;
            src += 16;
        }
        return;
    }
    // below 16 the pattern is built in registers: moves from the output
    // would read bytes just stored by overlapping moves
    __m128i p = _mm_shuffle_epi8(ld(src), _mm_load_si128(reinterpret_cast<const __m128i*>(kPattern.first[dist])));
    const __m128i step = _mm_load_si128(reinterpret_cast<const __m128i*>(kPattern.next[dist]));
    st(out, p);
    p = _mm_shuffle_epi8(p, step);
    st(out + 16, p);
    out += 32;
    while (out < end) {
        p = _mm_shuffle_epi8(p, step);
        st(out, p);
        out += 16;
    }
}

inline std::uint64_t low_mask(unsigned n) { return (std::uint64_t{1} << n) - 1; }

enum class FastExit { kBoundary, kEnd, kError };

// The fast loop runs while every element fits: 16 source bytes cover two
// 8-byte refills, and the room covers the longest match a table can give
// (3 + 255 + 31) plus the 32 bytes a wide copy may write past it.
inline constexpr std::ptrdiff_t kFastSrc = 16;
inline constexpr std::ptrdiff_t kFastRoom = 3 + 255 + 31 + 32;

// Entries for the fast loop, two-level entries resolved through their
// secondary block.
struct FastEntry {
    std::uint32_t info;  // bits to consume | class << 4
    std::uint32_t val;   // literal or length - 3
};

template <bool kTwo>
inline FastEntry fast_lit(const Tables& t, std::uint64_t buf) {
    if constexpr (kTwo) {
        std::uint32_t idx = static_cast<std::uint32_t>(buf) & (kPrimarySize - 1);
        std::uint32_t info = t.base[kLitInfoOff + idx];
        if (__builtin_expect(info - (kPrimaryBits + 1) < 5, 0)) {
            const std::uint32_t start = 2u * t.base[kLitSymOff + idx];
            if (start + (1u << (info - kPrimaryBits)) > kLitSecondary) return {kClassInvalid << 4, 0};
            idx = kPrimarySize + start + secondary_index(buf, info);
            info = t.base[kLitInfoOff + idx];
        }
        return {info, t.base[kLitSymOff + idx]};
    } else {
        const std::uint32_t e = ld16(t.base + 2 * (static_cast<std::uint32_t>(buf) & ((1u << t.lbits) - 1)));
        return {e & 0xFF, e >> 8};
    }
}

template <bool kTwo>
inline FastEntry fast_dist(const Tables& t, std::uint64_t buf) {  // info, distance base
    if constexpr (kTwo) {
        std::uint32_t idx = static_cast<std::uint32_t>(buf) & (kPrimarySize - 1);
        std::uint32_t info = t.base[kDistInfoOff + idx];
        std::uint32_t val = ld16(t.base + kDistValOff + 2 * idx);
        if (__builtin_expect(info - (kPrimaryBits + 1) < 5, 0)) {
            if (val + (1u << (info - kPrimaryBits)) > kDistSecondary) return {kDistInvalid, 0};
            idx = kPrimarySize + val + secondary_index(buf, info);
            info = t.base[kDistInfoOff + idx];
            val = ld16(t.base + kDistValOff + 2 * idx);
        }
        return {info, val};
    } else {
        const std::uint32_t idx = static_cast<std::uint32_t>(buf) & ((1u << t.dbits) - 1);
        const std::uint8_t* inf = t.base + 2 * (1u << t.lbits);
        return {inf[idx], ld16(inf + kDist2InfoSlots + 2 * idx)};
    }
}

// The fast loop reads entries through one of two lookups with the same
// results: the caller's tables as they are, or a copy packed into one
// 32-bit word per entry, which the call builds on its stack when it is long
// enough to repay that. A lookup gives its entries' meaning: literal (and
// its bits and byte), end of block or invalid ("special"), else a length;
// a distance entry is invalid or gives the distance.

// Lookups straight from the caller's tables.
template <bool kTwo>
struct CallerLookup {
    using Entry = FastEntry;
    const Tables& t;
    Entry lit(std::uint64_t buf) const { return fast_lit<kTwo>(t, buf); }
    Entry next_lit(std::uint64_t, std::uint64_t buf, Entry) const { return lit(buf); }
    Entry dist(std::uint64_t buf) const { return fast_dist<kTwo>(t, buf); }
    // entries are resolved as they are looked up
    static constexpr bool unresolved(Entry) { return false; }
    Entry resolve_lit(std::uint64_t buf) const { return lit(buf); }
    Entry resolve_dist(std::uint64_t buf) const { return dist(buf); }
    // a literal's class bits are zero, so its info byte is its length
    static constexpr bool literal(Entry e) { return (e.info & 0xF0) == 0; }
    static constexpr unsigned lit_bits(Entry e) { return e.info; }
    static constexpr std::uint8_t lit_byte(Entry e) { return static_cast<std::uint8_t>(e.val); }
    static constexpr bool special(Entry e) {
        const std::uint32_t cls = e.info & 0xF0;
        return cls < 0x80 || cls > 0xD0;
    }
    static constexpr bool end(Entry e) { return (e.info >> 4) == (kTwo ? kClassEnd1 : kClassEnd2); }
    static constexpr unsigned end_bits(Entry e) { return e.info & 15; }
    // code and extra bits leave the buffer in one shift; the extra value is
    // read beside it, off the chain of lookups
    static std::uint32_t length(Entry e, std::uint64_t buf, unsigned& bits) {
        const unsigned ln = e.info & 15, lx = (e.info >> 4) & 7;
        bits = ln + lx;
        return e.val + 3 + static_cast<std::uint32_t>((buf >> ln) & low_mask(lx));
    }
    static constexpr bool dist_bad(Entry e) { return e.info >= kDistFirstInvalid; }
    static std::uint32_t distance(Entry e, std::uint64_t buf, unsigned& bits) {
        const unsigned dn = e.info & 15, dx = e.info >> 4;
        bits = dn + dx;
        return e.val + static_cast<std::uint32_t>((buf >> dn) & low_mask(dx));
    }
};

// Packed entries: bits 0..7 the stream bits the whole element takes (code
// and extra bits), bits 8..11 the code bits before the extra bits (for a
// literal the table's index width), bits 16..31 the literal, length base - 3
// or distance base, flags between. A match then costs one shift per code on
// the chain from one lookup to the next.
inline constexpr std::uint32_t kPkNonLiteral = 0x8000;
inline constexpr std::uint32_t kPkSpecial = 0x4000;
inline constexpr std::uint32_t kPkEnd = 0x2000;
// A two-level pointer: the entry is resolved in the caller's tables when the
// loop meets it; it also carries the non-literal and special flags, so the
// common tests let it through to the rare path.
inline constexpr std::uint32_t kPkResolve = 0x1000;

// A literal's bits 8..15 are the index width (resolved literals exist in
// kinds 0 and 1 only).
template <bool kTwo>
inline std::uint32_t pack_lit(FastEntry fe) {
    using C = CallerLookup<kTwo>;
    const std::uint32_t n = fe.info & 15;
    if (C::literal(fe)) return n | kPrimaryBits << 8 | fe.val << 16;
    if (!C::special(fe)) return (n + ((fe.info >> 4) & 7)) | n << 8 | kPkNonLiteral | fe.val << 16;
    return n | kPkNonLiteral | kPkSpecial | (C::end(fe) ? kPkEnd : 0);
}

inline std::uint32_t pack_dist(FastEntry fe) {
    if (CallerLookup<true>::dist_bad(fe)) return kPkSpecial;
    const std::uint32_t n = fe.info & 15;
    return (n + (fe.info >> 4)) | n << 8 | fe.val << 16;
}

// Primary (kinds 0, 1) or whole (kind 2) tables, packed.
struct PackedTables {
    std::uint32_t lit[1u << kMaxLitBits2];
    std::uint32_t dist[kPrimarySize];
};

// Source and room a call needs before the packed tables pay (about 2 KiB
// of entries to write).
inline constexpr std::ptrdiff_t kPackSrc = 1024;
inline constexpr std::ptrdiff_t kPackRoom = 4096;

// Sixteen entries at a time: the low half of an entry follows from its info
// byte by per-class byte tables, the high half is the entry's value.
struct PackClasses {
    alignas(16) std::uint8_t extra[16];  // added to the code bits: a length's extra bits
    alignas(16) std::uint8_t keep[16];   // 0xFF: the code bits go to bits 8..11 too
    alignas(16) std::uint8_t flags[16];  // bits 8..15
};

template <bool kTwo>
constexpr PackClasses make_lit_classes() {
    using C = CallerLookup<kTwo>;
    PackClasses c{};
    for (std::uint32_t cls = 0; cls < 16; ++cls) {
        const FastEntry fe{cls << 4, 0};
        const bool len = !C::literal(fe) && !C::special(fe);
        c.extra[cls] = static_cast<std::uint8_t>(len ? cls & 7 : 0);
        c.keep[cls] = len ? 0xFF : 0;
        c.flags[cls] = static_cast<std::uint8_t>(
            (C::literal(fe) ? 0 : kPkNonLiteral | (len ? 0 : kPkSpecial | (C::end(fe) ? kPkEnd : 0))) >> 8);
    }
    return c;
}

constexpr PackClasses make_dist_classes() {
    PackClasses c{};
    for (std::uint32_t cls = 0; cls < 16; ++cls) {
        const bool bad = CallerLookup<true>::dist_bad({cls << 4, 0});
        c.extra[cls] = static_cast<std::uint8_t>(bad ? 0 : cls);
        c.keep[cls] = bad ? 0 : 0xFF;
        c.flags[cls] = bad ? kPkSpecial >> 8 : 0;
    }
    return c;
}

template <bool kTwo>
inline constexpr PackClasses kLitClasses = make_lit_classes<kTwo>();
inline constexpr PackClasses kDistClasses = make_dist_classes();

// Writes 16 packed entries from 16 info bytes and their 16-bit values.
// Kinds 0 and 1 mark the info bytes the fast loop takes for pointers.
template <bool kTwo>
inline void pack16(std::uint32_t* dst, __m128i info, __m128i val_lo, __m128i val_hi, const PackClasses& c,
                   bool is_lit, __m128i flags) {
    auto tab = [](const std::uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i nib = _mm_set1_epi8(15);
    const __m128i n = _mm_and_si128(info, nib);
    const __m128i cls = _mm_and_si128(_mm_srli_epi16(info, 4), nib);
    const __m128i kept = _mm_and_si128(n, _mm_shuffle_epi8(tab(c.keep), cls));
    // literal and special entries consume their code bits, lengths and
    // distances theirs plus the extra bits; bad distances nothing
    __m128i b0 = _mm_add_epi8(is_lit ? n : kept, _mm_shuffle_epi8(tab(c.extra), cls));
    __m128i b1 = _mm_or_si128(kept, _mm_shuffle_epi8(flags, cls));
    if constexpr (kTwo) {
        const __m128i ptr = _mm_cmpeq_epi8(info, _mm_min_epu8(_mm_max_epu8(info, _mm_set1_epi8(kPrimaryBits + 1)),
                                                             _mm_set1_epi8(15)));
        b0 = _mm_andnot_si128(ptr, b0);
        const std::uint32_t resolve = kPkResolve | kPkSpecial | (is_lit ? kPkNonLiteral : 0);
        b1 = _mm_blendv_epi8(b1, _mm_set1_epi8(static_cast<char>(resolve >> 8)), ptr);
    }
    const __m128i lo_a = _mm_unpacklo_epi8(b0, b1), lo_b = _mm_unpackhi_epi8(b0, b1);
    auto st = [](std::uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    st(dst, _mm_unpacklo_epi16(lo_a, val_lo));
    st(dst + 4, _mm_unpackhi_epi16(lo_a, val_lo));
    st(dst + 8, _mm_unpacklo_epi16(lo_b, val_hi));
    st(dst + 12, _mm_unpackhi_epi16(lo_b, val_hi));
}

// Kind 2 packs at least 16 entries of each table; the ones past the table
// come from other bytes of the code-table area and are never looked up.
template <bool kTwo>
void build_packed(const Tables& t, PackedTables& p) {
    auto ld = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    const __m128i zero = _mm_setzero_si128();
    const PackClasses& lc = kLitClasses<kTwo>;
    // bits 8..15 of a literal (class 0) hold the index width
    const __m128i lflags = _mm_insert_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(lc.flags)),
                                           static_cast<int>(kTwo ? kPrimaryBits : t.lbits), 0);
    const __m128i dflags = _mm_load_si128(reinterpret_cast<const __m128i*>(kDistClasses.flags));
    if constexpr (kTwo) {
        for (std::uint32_t i = 0; i < kPrimarySize; i += 16) {
            const __m128i sym = ld(t.base + kLitSymOff + i);
            pack16<kTwo>(p.lit + i, ld(t.base + kLitInfoOff + i), _mm_unpacklo_epi8(sym, zero),
                         _mm_unpackhi_epi8(sym, zero), lc, true, lflags);
            pack16<kTwo>(p.dist + i, ld(t.base + kDistInfoOff + i), ld(t.base + kDistValOff + 2 * i),
                         ld(t.base + kDistValOff + 2 * i + 16), kDistClasses, false, dflags);
        }
    } else {
        const __m128i low = _mm_set1_epi16(0xFF);
        for (std::uint32_t i = 0, n = 1u << t.lbits; i < n; i += 16) {
            const __m128i a = ld(t.base + 2 * i), b = ld(t.base + 2 * i + 16);
            pack16<kTwo>(p.lit + i, _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)),
                         _mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8), lc, true, lflags);
        }
        const std::uint8_t* inf = t.base + 2 * (1u << t.lbits);
        for (std::uint32_t i = 0, n = 1u << t.dbits; i < n; i += 16)
            pack16<kTwo>(p.dist + i, ld(inf + i), ld(inf + kDist2InfoSlots + 2 * i),
                         ld(inf + kDist2InfoSlots + 2 * i + 16), kDistClasses, false, dflags);
    }
}

template <bool kTwo>
struct PackedLookup {
    using Entry = std::uint32_t;
    const Tables& t;
    const PackedTables& p;
    Entry lit(std::uint64_t buf) const { return p.lit[buf & (kTwo ? kPrimarySize - 1 : (1u << t.lbits) - 1)]; }
    // The entry after literal e, from the buffer before it: e holds the
    // shift and (bits 8..15) the index width, so in the BMI build one
    // bit-field extract gives the index (one step less between lookups).
    Entry next_lit(std::uint64_t before, std::uint64_t buf, Entry e) const {
#ifdef __BMI2__
        (void)buf;
        // BEXTR takes the shift from bits 0..7 of e and the width from bits
        // 8..15; written out since the build enables BMI2 but not BMI1
        std::uint64_t idx;
        __asm__("bextr %q2, %1, %0" : "=r"(idx) : "r"(before), "r"(std::uint64_t{e}));
        return p.lit[idx];
#else
        (void)before;
        (void)e;
        return lit(buf);
#endif
    }
    Entry dist(std::uint64_t buf) const { return p.dist[buf & (kTwo ? kPrimarySize - 1 : (1u << t.dbits) - 1)]; }
    static bool unresolved(Entry e) { return kTwo && (e & kPkResolve); }
    Entry resolve_lit(std::uint64_t buf) const { return pack_lit<kTwo>(fast_lit<kTwo>(t, buf)); }
    Entry resolve_dist(std::uint64_t buf) const { return pack_dist(fast_dist<kTwo>(t, buf)); }
    static bool literal(Entry e) { return (e & kPkNonLiteral) == 0; }
    static unsigned lit_bits(Entry e) { return e; }  // the bit count is the low byte
    static std::uint8_t lit_byte(Entry e) { return static_cast<std::uint8_t>(e >> 16); }
    static bool special(Entry e) { return e & kPkSpecial; }
    static bool end(Entry e) { return e & kPkEnd; }
    static unsigned end_bits(Entry e) { return e & 0xFF; }
    static std::uint32_t length(Entry e, std::uint64_t buf, unsigned& bits) { return distance(e, buf, bits) + 3; }
    static bool dist_bad(Entry e) { return e & kPkSpecial; }
    // `bits` is the whole entry, as for a literal
    static std::uint32_t distance(Entry e, std::uint64_t buf, unsigned& bits) {
        bits = e;
#ifdef __BMI2__
        const std::uint64_t low = _bzhi_u64(buf, e);  // takes the count from the low byte
#else
        const std::uint64_t low = buf & low_mask(e & 0xFF);
#endif
        return (e >> 16) + static_cast<std::uint32_t>(low >> ((e >> 8) & 15));
    }
};

// Decodes whole elements while the margins above hold. The bit buffer (bits
// above the count may hold the next source bytes) is refilled to 56 or more
// bits with one 8-byte load. On exit every
// whole byte not consumed that came from the source goes back to it, so at
// most 32 bits stay held. Both lookups give the same entries, so the loop
// stops at the same elements whichever tables it reads.
template <class Lookup>
FastExit fast_loop(const Lookup& lk, const Window& w, std::uint32_t& code, std::uint32_t& bits_io,
                   const std::uint8_t*& in_io, const std::uint8_t* in_end, std::uint8_t*& out_io,
                   std::uint8_t* out_end, std::uint8_t* out0, std::uint64_t idx0) {
    std::uint64_t buf = code;
    unsigned bits = bits_io;
    const std::uint8_t* in = in_io;
    const std::uint8_t* const in_entry = in;
    std::uint8_t* out = out_io;
    FastExit exit = FastExit::kBoundary;
    // the caller entered with both margins, so these stay inside the buffers
    const std::uint8_t* const in_limit = in_end - kFastSrc;
    std::uint8_t* const out_limit = out_end - kFastRoom;

#define QEL_REFILL()                  \
    do {                              \
        bits &= 63;                   \
        buf |= ld64(in) << bits;      \
        in += (63 - bits) >> 3;       \
        bits |= 56;                   \
    } while (0)
// Only the low six bits of `bits` count: a literal's whole packed entry is
// subtracted, its bit count being its low byte (a shift uses six bits).
#define QEL_CONSUME(n)      \
    do {                    \
        buf >>= (n) & 63;   \
        bits -= (n);        \
    } while (0)

    // The entry of the next element is looked up before the refill and
    // before the copy of a match: after a refill the buffer holds 64 real
    // stream bits (counted or not), and no element uses more than 48, so the
    // 15 bits a lookup reads are always there.
    //
    // A pointer entry is resolved where a lookup of the caller's tables
    // would have resolved it, before its element is told literal or not
    // (the bits a refill adds above the held ones are the stream's own).
#define QEL_LITERAL(x) \
    (Lookup::literal(x) || (__builtin_expect(Lookup::unresolved(x), 0) && Lookup::literal(x = lk.resolve_lit(buf))))
    QEL_REFILL();
    typename Lookup::Entry e = lk.lit(buf);
    for (;;) {
        if (QEL_LITERAL(e)) {
            std::uint64_t before = buf;
            QEL_CONSUME(Lookup::lit_bits(e));
            *out++ = Lookup::lit_byte(e);
            e = lk.next_lit(before, buf, e);
            if (QEL_LITERAL(e)) {
                before = buf;
                QEL_CONSUME(Lookup::lit_bits(e));
                *out++ = Lookup::lit_byte(e);
                e = lk.next_lit(before, buf, e);
                if (QEL_LITERAL(e)) {  // 45 bits used at most, 19 real ones left
                    before = buf;
                    QEL_CONSUME(Lookup::lit_bits(e));
                    *out++ = Lookup::lit_byte(e);
                    e = lk.next_lit(before, buf, e);
                }
            }
            if (in > in_limit || out > out_limit) break;
            QEL_REFILL();
            continue;
        }
        if (__builtin_expect(Lookup::special(e), 0)) {
            if (Lookup::end(e)) {
                QEL_CONSUME(Lookup::end_bits(e));
                exit = FastExit::kEnd;
            } else {
                exit = FastExit::kError;
            }
            break;
        }
        unsigned used = 0;
        const std::uint32_t len = Lookup::length(e, buf, used);
        QEL_CONSUME(used);

        typename Lookup::Entry de = lk.dist(buf);
        if (__builtin_expect(Lookup::dist_bad(de), 0)) {
            if (Lookup::unresolved(de)) de = lk.resolve_dist(buf);
            if (Lookup::dist_bad(de)) {
                exit = FastExit::kError;
                break;
            }
        }
        const std::uint32_t dist = Lookup::distance(de, buf, used);
        QEL_CONSUME(used);
        e = lk.lit(buf);

        const std::uint64_t cur = idx0 + static_cast<std::uint64_t>(out - out0);
        // one test for both a distance of 0 (wraps around) and one beyond the output
        if (__builtin_expect(std::uint64_t{dist} - 1 >= cur, 0)) {
            if (w.data == nullptr || dist == 0 || dist - cur > w.size) {
                exit = FastExit::kError;
                break;
            }
            copy_from_window(out, len, static_cast<std::uint32_t>(dist - cur), dist, w);
        } else {
            copy_match_wide(out, dist, len);
        }
        out += len;
        if (in > in_limit || out > out_limit) break;
        QEL_REFILL();
    }
#undef QEL_REFILL
#undef QEL_LITERAL
#undef QEL_CONSUME

    bits &= 63;
    std::size_t give = bits >> 3;
    const std::size_t taken = static_cast<std::size_t>(in - in_entry);
    if (give > taken) give = taken;
    in -= give;
    bits -= static_cast<unsigned>(8 * give);
    code = static_cast<std::uint32_t>(buf & low_mask(bits));
    bits_io = bits;
    in_io = in;
    out_io = out;
    return exit;
}

template <bool kTwo>
QelStatus run(InflateIo& io, QelInflateTable& tbl, const Tables& t, FastTables which) noexcept {
    const Window w{tbl.window, tbl.windowSize, io.win_idx};
    std::uint32_t bits = io.bits;
    std::uint32_t code = bits >= 32 ? io.code : io.code & ((1u << bits) - 1u);
    const std::uint8_t* in = io.src;
    const std::uint8_t* const in_end = in + (io.src_len > 0 ? io.src_len : 0);
    std::uint8_t* out = io.dst;
    std::uint8_t* const out0 = io.dst;
    std::uint8_t* const out_end = out + (io.dst_len > 0 ? io.dst_len : 0);
    const std::uint64_t idx0 = io.dst_idx;

    // saved element: state, value, then extra/distance (kinds 0, 1) or
    // distance/extra (kind 2)
    constexpr unsigned kExtraSlot = kTwo ? 2 : 3;
    constexpr unsigned kDistSlot = kTwo ? 3 : 2;
    std::uint32_t state = kStateLitLen, value = 0, extra = 0, dist = 0;
    QelStatus status = qelStatusOk;
    std::int32_t mode = io.mode;
    PackedTables packed;  // written on the first fast entry of a long call
    bool have_packed = false;

    auto take = [&] {
        code |= static_cast<std::uint32_t>(*in++) << bits;
        bits += 8;
    };
    auto consume = [&](unsigned n) {
        code = n >= 32 ? 0 : code >> n;
        bits -= n;
    };

    if (io.mode == 2) {
        state = tbl.saved[0];
        value = tbl.saved[1];
        extra = tbl.saved[kExtraSlot];
        dist = tbl.saved[kDistSlot];
        // Only this function writes the saved element; anything it cannot
        // have written is invalid data rather than a reason to read outside
        // the bit buffer or the output.
        if (state < kStateLitLen || state > kStateLiteral || (state == kStateLenExtra && extra > 5) ||
            (state == kStateDistExtra && extra > 13)) {
            status = qelStatusDataError;
            goto done;
        }
    }

    for (;;) {
        switch (state) {
        case kStateLitLen: {
            if (in_end - in >= kFastSrc && out_end - out >= kFastRoom) {
                if (!have_packed && which == FastTables::kAuto && in_end - in >= kPackSrc &&
                    out_end - out >= kPackRoom) {
                    build_packed<kTwo>(t, packed);
                    have_packed = true;
                }
                const FastExit fx =
                    have_packed
                        ? fast_loop(PackedLookup<kTwo>{t, packed}, w, code, bits, in, in_end, out, out_end, out0, idx0)
                        : fast_loop(CallerLookup<kTwo>{t}, w, code, bits, in, in_end, out, out_end, out0, idx0);
                if (fx == FastExit::kEnd) {
                    mode = 0;
                    goto done;
                }
                if (fx == FastExit::kError) {
                    status = qelStatusDataError;
                    goto done;
                }
                continue;
            }
            if constexpr (kTwo) {
                if (bits < 11 && in < in_end) {
                    take();
                    if (bits <= 10 && in < in_end) take();
                }
            } else {
                while (bits <= t.lbits && in < in_end) take();
            }
            LitEntry e = lit_lookup<kTwo>(t, code);
            if constexpr (kTwo) {
                // a pointer entry: take enough bits for the secondary block
                const std::uint32_t pidx = code & (kPrimarySize - 1);
                const unsigned m = t.base[kLitInfoOff + pidx] & 15u;
                if (m > kPrimaryBits && bits <= m && in < in_end) {
                    while (bits <= m && in < in_end) take();
                    e = lit_lookup<kTwo>(t, code);
                }
            }
            if (bits < e.bits) {
                mode = 1;
                goto done;
            }
            if (e.sym == kSymInvalid) {
                status = qelStatusDataError;
                goto done;
            }
            consume(e.bits);
            if (e.sym == kSymLiteral) {
                value = e.value;
                state = kStateLiteral;
            } else if (e.sym == kSymEnd) {
                mode = 0;
                goto done;
            } else {
                value = e.value + 3;
                extra = e.extra;
                state = extra ? kStateLenExtra : kStateDist;
            }
            break;
        }
        case kStateLiteral:
            if (out == out_end) {
                state = kStateLiteral;
                goto save;
            }
            *out++ = static_cast<std::uint8_t>(value);
            state = kStateLitLen;
            break;
        case kStateLenExtra:
            while (bits <= extra && in < in_end) take();
            if (bits < extra) goto save;
            value += code & ((1u << extra) - 1u);
            consume(extra);
            state = kStateDist;
            break;
        case kStateDist: {
            if constexpr (kTwo) {
                if (bits < 11 && in < in_end) {
                    take();
                    if (bits <= 10 && in < in_end) take();
                }
            } else {
                while (bits <= t.dbits && in < in_end) take();
            }
            DistEntry de = dist_lookup<kTwo>(t, code);
            if constexpr (kTwo) {
                const std::uint32_t pidx = code & (kPrimarySize - 1);
                const unsigned m = t.base[kDistInfoOff + pidx] & 15u;
                if (m > kPrimaryBits && bits <= m && in < in_end) {
                    while (bits <= m && in < in_end) take();
                    de = dist_lookup<kTwo>(t, code);
                }
            }
            if (bits < de.bits) goto save;
            if (de.info >= kDistFirstInvalid) {
                status = qelStatusDataError;
                goto done;
            }
            consume(de.bits);
            extra = de.info >> 4;
            dist = de.value;
            state = extra ? kStateDistExtra : kStateCopy;
            break;
        }
        case kStateDistExtra:
            while (bits <= extra && in < in_end) take();
            if (bits < extra) goto save;
            dist += code & ((1u << extra) - 1u);
            consume(extra);
            state = kStateCopy;
            break;
        case kStateCopy: {
            if (dist == 0) {
                status = qelStatusDataError;
                goto done;
            }
            const std::uint32_t room = static_cast<std::uint32_t>(out_end - out);
            if (room == 0) goto save;
            const std::uint32_t count = value < room ? value : room;
            const std::uint64_t cur = idx0 + static_cast<std::uint64_t>(out - out0);
            if (dist > cur) {
                if (w.data == nullptr || dist - cur > w.size) {
                    status = qelStatusDataError;
                    goto done;
                }
                copy_from_window(out, count, static_cast<std::uint32_t>(dist - cur), dist, w);
            } else {
                copy_bytewise(out, count, dist);
            }
            out += count;
            value -= count;
            if (value) goto save;
            state = kStateLitLen;
            break;
        }
        }
    }

save:
    mode = 2;
    tbl.saved[0] = state;
    tbl.saved[1] = value;
    tbl.saved[kExtraSlot] = (state == kStateLenExtra || state == kStateDistExtra) ? extra : 0;
    tbl.saved[kDistSlot] = (state == kStateDistExtra || state == kStateCopy) ? dist : 0;

done:
    io.src_len -= static_cast<std::int32_t>(in - io.src);
    io.src = in;
    io.code = code;
    io.bits = bits;
    io.dst_len -= static_cast<std::int32_t>(out - io.dst);
    io.dst = out;
    if (status == qelStatusOk) io.mode = mode;
    return status;
}

}  // namespace

QelStatus QEL_INFLATE_ENTRY(InflateIo& io, QelInflateTable& tbl, FastTables which) noexcept {
    if (tbl.kind == 2) {
        if (tbl.maxLitLen > kMaxLitBits2 || tbl.maxDistLen > kMaxDistBits2) return qelStatusDataError;
        const Tables t{tbl.codeTable, tbl.maxLitLen, tbl.maxDistLen};
        return run<false>(io, tbl, t, which);
    }
    const Tables t{tbl.kind == 0 ? fixed_table() : tbl.codeTable, 0, 0};
    return run<true>(io, tbl, t, which);
}

#ifndef QEL_INFLATE_VARIANT
QelStatus inflate_block(InflateIo& io, QelInflateTable& tbl) noexcept {
    // Variable shifts and bit masks dominate the loop; BMI1 and BMI2 have
    // single instructions for them (every processor known with BMI2 has
    // BMI1, but the flags are separate).
    const auto bmi = core::kFeatureBmi1 | core::kFeatureBmi2 | core::kFeatureAvx2;
    if (core::get_feature(bmi)) return inflate_block_bmi2(io, tbl);
    return inflate_block_portable(io, tbl);
}
#endif

}  // namespace qel::deflate::inflate
