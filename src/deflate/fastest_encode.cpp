// The fastest level: a single-probe greedy parse (one head table, 4-byte
// CRC-32C hash, no chains) coded straight into Deflate bits, and the same
// parse counting symbols only.
//
// The main loop holds back 258 bytes so that match comparison needs no bound
// check. The coder runs a fast loop while at least 8 bytes of room remain
// (one 8-byte store per element, at most 57 bits pending including 16-bit
// code lengths) and a careful loop byte by byte after it; both give the same
// bits, since an element is coded the same way whenever 4 or more bytes of
// room are left.
#include <immintrin.h>
#include <algorithm>
#include <cstdint>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "deflate_codes.h"
#include "fastest_internal.h"

namespace qel::deflate::fastest {
namespace {

using core::load_le32;
using core::load_le64;

constexpr std::uint32_t kMaxMatch = 258;

// Coding tables in the form the loops use: literals as code | length << 24,
// the 256 match lengths with their extra bits combined (up to 16 + 5 bits),
// and the distances by the slot of dist_slot(): distances 1..256 one a slot
// with their extra bits combined, longer ones by code. A distance entry is
// bits | base << 32 | code length << 48 | total length << 56, and distance d
// is coded as bits | (d - base) << code length.
struct CodeTables {
    std::uint32_t lit[kLitSymbols];
    std::uint32_t len[256];
    std::uint64_t dist[512];
    std::uint32_t lit_group;  // literals that fit one store beside 7 pending bits
    // The literals again, code and length apart: coding a literal stretch
    // then takes no instructions to split an entry.
    std::uint16_t lit_code[256];
    std::uint8_t lit_len[256];
};

// lit_group, lit_code and lit_len from the literal entries.
constexpr void fill_group(CodeTables& t) {
    std::uint32_t longest = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
        longest = std::max(longest, t.lit[b] >> 24);
        t.lit_code[b] = static_cast<std::uint16_t>(t.lit[b]);
        t.lit_len[b] = static_cast<std::uint8_t>(t.lit[b] >> 24);
    }
    t.lit_group = longest <= 9 ? 6 : longest <= 14 ? 4 : 3;
}

// Slot of distance d (1..32768) in kDistCode and CodeTables::dist.
inline std::uint32_t dist_slot(std::uint32_t d) noexcept {
    const std::uint32_t x = d - 1;
    return x < 256 ? x : 256 + (x >> 7);
}

constexpr std::uint32_t reverse(std::uint32_t code, std::uint32_t len) {
    std::uint32_t r = 0;
    for (std::uint32_t i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

// code | length << 16 of each distance code -> the slot entries.
constexpr void fill_dist(CodeTables& t, const std::uint32_t* codes) {
    for (std::uint32_t slot = 0; slot < 512; ++slot) {
        if (slot >= 256 && slot < 258) continue;  // no distance maps here
        const std::uint32_t k = kDistCode[slot];
        const std::uint64_t code = codes[k] & 0xFFFF, clen = codes[k] >> 16;
        std::uint64_t bits = code, base = kDistBase[k];
        if (slot < 256) {
            bits |= std::uint64_t{slot + 1 - kDistBase[k]} << clen;
            base = slot + 1;
        }
        t.dist[slot] = bits | base << 32 | clen << 48 | (clen + kDistExtra[k]) << 56;
    }
}

constexpr void fill_combined(CodeTables& t) {
    for (std::uint32_t l = 0; l < 256; ++l) {
        const std::uint32_t c = kLengthCode[l];
        const std::uint32_t e = t.lit[257 + c];
        const std::uint32_t clen = e >> 24;
        const std::uint32_t extra = (l + 3 - kLengthBase[c]) << clen;
        t.len[l] = ((e & 0xFFFFFF) | extra) | ((clen + kLengthExtra[c]) << 24);
    }
}

// The fixed code: literal/length lengths 8, 9, 7, 8 by range, distances 5.
constexpr CodeTables make_fixed() {
    CodeTables t{};
    for (std::uint32_t s = 0; s < kLitSymbols; ++s) {
        std::uint32_t code, len;
        if (s < 144) { len = 8; code = 0x30 + s; }
        else if (s < 256) { len = 9; code = 0x190 + (s - 144); }
        else if (s < 280) { len = 7; code = s - 256; }
        else { len = 8; code = 0xC0 + (s - 280); }
        t.lit[s] = reverse(code, len) | (len << 24);
    }
    std::uint32_t dist[kDistSymbols];
    for (std::uint32_t d = 0; d < kDistSymbols; ++d) dist[d] = reverse(d, 5) | (5u << 16);
    fill_dist(t, dist);
    fill_combined(t);
    fill_group(t);
    return t;
}

constexpr CodeTables kFixed = make_fixed();

// Copies the caller's tables. Lengths above 16 cannot occur in a valid table
// and are cut to 16, and code bits above the length are dropped, so that no
// table can make the accumulator shift out of range.
void load_tables(const std::uint32_t* lit, const std::uint32_t* dist, CodeTables& t) noexcept {
    auto entry = [](std::uint32_t e, std::uint32_t& len) {
        len = std::min<std::uint32_t>(e >> 16, 16);
        return (e & 0xFFFF) & ((1u << len) - 1);
    };
    for (std::uint32_t s = 0; s < kLitSymbols; ++s) {
        std::uint32_t len;
        const std::uint32_t code = entry(lit[s], len);
        t.lit[s] = code | (len << 24);
    }
    std::uint32_t dist_codes[kDistSymbols];
    for (std::uint32_t d = 0; d < kDistSymbols; ++d) {
        std::uint32_t len;
        const std::uint32_t code = entry(dist[d], len);
        dist_codes[d] = code | (len << 16);
    }
    fill_dist(t, dist_codes);
    fill_combined(t);
    fill_group(t);
}

inline std::uint32_t hash4(const std::uint8_t* p, std::uint32_t mask) noexcept {
    return core::crc32c_step(0, load_le32(p)) & mask;
}

// Literal stretches hash every position, so they take their hashes from
// runs computed 16 positions at a time by byte shuffles instead of from the
// crc32 instruction (one per 3 cycles here). A register update from zero is
// linear in the word's bits, so the low 16 bits of the hash are the XOR of
// what each of the word's eight nibbles gives alone: [nibble][hash byte][value].
struct NibbleTables {
    alignas(16) std::uint8_t t[8][2][16];
};

constexpr NibbleTables make_nibble_tables() {
    NibbleTables n{};
    for (std::uint32_t k = 0; k < 8; ++k)
        for (std::uint32_t v = 0; v < 16; ++v) {
            const std::uint32_t r = core::crc32c_step_portable(0, v << (4 * k));
            n.t[k][0][v] = static_cast<std::uint8_t>(r);
            n.t[k][1][v] = static_cast<std::uint8_t>(r >> 8);
        }
    return n;
}

constexpr NibbleTables kNibbles = make_nibble_tables();

constexpr std::uint32_t kRun = 32;

// hash4(p + i, mask) for i < kRun into out (mask below 2^16); reads
// p[0, kRun + 3).
inline void hash_run(const std::uint8_t* p, std::uint32_t mask, std::uint16_t* out) noexcept {
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
    auto table = [](std::uint32_t k, std::uint32_t byte) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.t[k][byte]));
    };
    for (std::uint32_t i = 0; i < kRun; i += 16) {
        __m128i r0 = _mm_setzero_si128(), r1 = _mm_setzero_si128();
        for (std::uint32_t k = 0; k < 4; ++k) {
            // Lane j holds byte k of the word at p + i + j.
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
            const __m128i lo = _mm_and_si128(b, low);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
            r0 = _mm_xor_si128(r0, _mm_xor_si128(_mm_shuffle_epi8(table(2 * k, 0), lo),
                                                 _mm_shuffle_epi8(table(2 * k + 1, 0), hi)));
            r1 = _mm_xor_si128(r1, _mm_xor_si128(_mm_shuffle_epi8(table(2 * k, 1), lo),
                                                 _mm_shuffle_epi8(table(2 * k + 1, 1), hi)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(_mm_unpacklo_epi8(r0, r1), m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_and_si128(_mm_unpackhi_epi8(r0, r1), m));
    }
}

// Bits of a match, at most 21 + 29.
inline void match_bits(const CodeTables& t, std::uint32_t n, std::uint32_t d, std::uint64_t& bits,
                       std::uint32_t& count) noexcept {
    const std::uint32_t le = t.len[n - 3];
    const std::uint64_t de = t.dist[dist_slot(d)];
    const std::uint32_t ll = le >> 24;
    const std::uint64_t dv = (de & 0xFFFFFFFF) | (std::uint64_t{d - ((de >> 32) & 0xFFFF)} << ((de >> 48) & 0xFF));
    bits = (le & 0xFFFFFF) | (dv << ll);
    count = ll + static_cast<std::uint32_t>(de >> 56);
}

// The parse state shared by the coder and the statistics pass.
struct Parser {
    const std::uint8_t* src;
    const std::uint8_t* window;
    std::uint32_t index;  // position of src[0]
    std::uint32_t rem;    // bytes at src
    std::uint32_t win_size;
    std::int32_t* head;
    std::uint32_t mask;

    // A usable candidate lies 1 to window size - 1 back and not before
    // position 0; anything else in the head table is ignored.
    const std::uint8_t* candidate(std::uint32_t off, std::uint32_t c, std::uint32_t& d) const noexcept {
        const std::uint32_t p = index + off;
        d = p - c;
        const std::uint32_t lim = std::min(p, win_size - 1);
        if (d - 1 >= lim) return nullptr;
        return d <= off ? src + (off - d) : window - (d - off);
    }

    // Inserts p+1..p+3 after a match, those whose 4 hash bytes lie in the source.
    void insert_after(std::uint32_t off) const noexcept {
        for (std::uint32_t k = 1; k <= 3; ++k)
            if (std::uint64_t{off} + k + 4 <= rem) head[hash4(src + off + k, mask)] = static_cast<std::int32_t>(index + off + k);
    }
};

// Equal leading bytes of a and b, 4 <= result <= limit, the first 4 known equal.
inline std::uint32_t match_len_bounded(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) noexcept {
    std::uint32_t n = 4;
    while (n + 8 <= limit) {
        const std::uint64_t x = load_le64(a + n) ^ load_le64(b + n);
        if (x != 0) return n + static_cast<std::uint32_t>(__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Equal leading bytes (at most limit) of ip and a candidate lying back
// bytes before the end of a history that is not directly before the source:
// the candidate runs to the history's end and goes on at the source, as if
// the history preceded it, and nothing past either buffer is read.
inline std::uint32_t split_len(const std::uint8_t* ip, const std::uint8_t* window, std::uint32_t back,
                               const std::uint8_t* src, std::uint32_t limit) noexcept {
    const std::uint8_t* cp = window - back;
    const std::uint32_t in_hist = std::min(back, limit);
    std::uint32_t n = 0;
    while (n < in_hist && ip[n] == cp[n]) ++n;
    if (n < in_hist) return n;
    while (n < limit && ip[n] == src[n - back]) ++n;
    return n;
}

// Main-loop match length: 258 readable bytes at both a and b. Most
// matches end within the first 16 bytes, which one comparison covers.
inline std::uint32_t match_len_main(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    for (std::uint32_t n = 0; n < 256; n += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb))) ^ 0xFFFF;
        if (m != 0) return n + static_cast<std::uint32_t>(__builtin_ctz(m));
    }
    if (a[256] != b[256]) return 256;
    return a[257] != b[257] ? 257 : 258;
}

// One parse element at off without table writes: returns the match length
// (0 for a literal) and its distance.
inline std::uint32_t probe(const Parser& ps, std::uint32_t off, std::uint32_t limit, std::uint32_t h,
                           std::uint32_t& d) noexcept {
    const std::uint8_t* ip = ps.src + off;
    const std::uint8_t* cp = ps.candidate(off, static_cast<std::uint32_t>(ps.head[h]), d);
    if (cp == nullptr) return 0;
    limit = std::min(limit, kMaxMatch);
    if (d > off && ps.window != ps.src) {
        const std::uint32_t n = split_len(ip, ps.window, d - off, ps.src, limit);
        return n >= 4 ? n : 0;
    }
    if (load_le32(cp) != load_le32(ip)) return 0;
    return match_len_bounded(ip, cp, limit);
}

class Coder {
public:
    Coder(BitSink& s) : sink_(s), out_(s.dst), room_(s.dst_len - s.dst_index) {
        nb_ = std::min<std::uint32_t>(s.bit_count, 16);
        acc_ = s.bit_buf & ((1u << nb_) - 1);
    }

    void put(std::uint64_t bits, std::uint32_t n) noexcept {
        acc_ |= bits << nb_;
        nb_ += n;
    }

    // Writes whole pending bytes as far as the room allows.
    void flush_bytes() noexcept {
        while (nb_ >= 8 && room_ > 0) {
            *out_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            nb_ -= 8;
            --room_;
        }
    }

    // An element of n bits may be coded only if what the room cannot take
    // still fits the 16-bit bit buffer.
    bool fits(std::uint32_t n) const noexcept { return std::uint64_t{nb_} + n <= std::uint64_t{room_} * 8 + 16; }

    // Fast path: at least 8 bytes of room, fewer than 8 bits pending.
    bool fast_room() const noexcept { return room_ >= 8; }

    std::uint32_t room() const noexcept { return room_; }
    std::uint8_t* out() const noexcept { return out_; }
    void set(std::uint64_t acc, std::uint32_t nb, std::uint8_t* out) noexcept {
        acc_ = acc;
        nb_ = nb;
        room_ -= static_cast<std::uint32_t>(out - out_);
        out_ = out;
    }

    void finish() noexcept {
        sink_.dst_index = sink_.dst_len - room_;
        sink_.bit_buf = static_cast<std::uint16_t>(acc_);
        sink_.bit_count = nb_;
    }

    std::uint64_t acc_;
    std::uint32_t nb_;

private:
    BitSink& sink_;
    std::uint8_t* out_;
    std::uint32_t room_;
};

// A match of length n in the main loop: its bits, then p+1..p+3 into the
// head table (p+1's hash is known already).
inline void main_match(const CodeTables& t, std::uint32_t n, const std::uint8_t* ip, std::uint32_t d,
                       std::uint32_t p, std::uint32_t h1, std::int32_t* head, std::uint32_t mask,
                       std::uint64_t& acc, std::uint32_t& nb, std::uint8_t*& q) noexcept {
    std::uint64_t bits;
    std::uint32_t count;
    match_bits(t, n, d, bits, count);
    acc |= bits << nb;
    nb += count;
    core::store_le64(q, acc);
    q += nb >> 3;
    acc >>= nb & 0x38;
    nb &= 7;
    head[h1] = static_cast<std::int32_t>(p + 1);
    head[core::crc32c_step(0, load_le32(ip + 2)) & mask] = static_cast<std::int32_t>(p + 2);
    head[core::crc32c_step(0, load_le32(ip + 3)) & mask] = static_cast<std::int32_t>(p + 3);
}

// Symbol counts of the statistics pass.
struct Counts {
    std::uint32_t* lit;
    std::uint32_t* dist;
};

// The main loop while 8 or more bytes of room remain: one 8-byte store per
// element, whole bytes advanced. With kRoomed the room is known to hold the
// worst case (2 bytes a source byte) and is not checked per element. With
// the history in the same buffer as the source (the usual case) the
// candidate is addressed from the current byte.
// kStats counts the symbols instead of coding them (co and t unused).
template <bool kContiguous, bool kRoomed, bool kEarly, bool kStats = false>
std::uint32_t fast_loop(const Parser& ps, const CodeTables& t, std::uint32_t off, std::uint32_t main_end,
                        Coder& co, Counts counts = {}) noexcept {
    const std::uint8_t* const src = ps.src;
    std::int32_t* const head = ps.head;
    const std::uint32_t mask = ps.mask;
    const std::uint32_t far = ps.win_size - 1;
    // Position of the byte at ip: ip - pos_base, in wrapping arithmetic.
    const std::uintptr_t pos_base = reinterpret_cast<std::uintptr_t>(src) - ps.index;
    std::uint64_t acc = co.acc_;
    std::uint32_t nb = co.nb_;
    std::uint8_t* q = co.out();
    std::uint8_t* const q_end = kStats ? q : q + co.room() - 8;
    const std::uint8_t* ip = src + off;
    const std::uint8_t* const ip_end = src + main_end;
    // The next position's hash and head entry are read one ahead, after
    // this position's entry is written (a same-slot read takes the stored
    // value from the store buffer).
    std::uint32_t h = core::crc32c_step(0, load_le32(ip)) & mask;
    std::uint32_t c = static_cast<std::uint32_t>(head[h]);
    while (ip < ip_end && (kStats || kRoomed || q <= q_end)) {
        const std::uint32_t p = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ip) - pos_base);
        const std::uint32_t v = load_le32(ip);
        const std::uint32_t hn = core::crc32c_step(0, load_le32(ip + 1)) & mask;
        head[h] = static_cast<std::int32_t>(p);
        const std::uint32_t cn = static_cast<std::uint32_t>(head[hn]);
        const std::uint32_t d = p - c;
        if (d - 1 < (kEarly ? std::min(p, far) : far)) {
            // Codes the match of length n and hashes the position after it.
            auto take = [&](std::uint32_t n) {
                if constexpr (kStats) {
                    ++counts.lit[257 + kLengthCode[n - 3]];
                    ++counts.dist[kDistCode[dist_slot(d)]];
                    head[hn] = static_cast<std::int32_t>(p + 1);
                    head[core::crc32c_step(0, load_le32(ip + 2)) & mask] = static_cast<std::int32_t>(p + 2);
                    head[core::crc32c_step(0, load_le32(ip + 3)) & mask] = static_cast<std::int32_t>(p + 3);
                } else {
                    main_match(t, n, ip, d, p, hn, head, mask, acc, nb, q);
                }
                ip += n;
                // A match may end within 4 bytes of the source end: hash only
                // if the loop goes on.
                if (ip < ip_end) {
                    h = core::crc32c_step(0, load_le32(ip)) & mask;
                    c = static_cast<std::uint32_t>(head[h]);
                }
            };
            const std::uint32_t o = static_cast<std::uint32_t>(ip - src);
            if (kContiguous || d <= o) {
                const std::uint8_t* cp = ip - d;
                if (load_le32(cp) == v) [[unlikely]] {
                    take(match_len_main(ip, cp));
                    continue;
                }
            } else if (const std::uint32_t n = split_len(ip, ps.window, d - o, src, kMaxMatch); n >= 4) {
                take(n);
                continue;
            }
        }
        if constexpr (kStats) {
            ++counts.lit[v & 0xFF];
        } else {
            acc |= std::uint64_t{t.lit_code[v & 0xFF]} << nb;
            nb += t.lit_len[v & 0xFF];
            core::store_le64(q, acc);
            q += nb >> 3;
            acc >>= nb & 0x38;
            nb &= 7;
        }
        ++ip;
        h = hn;
        c = cn;
    }
    if constexpr (!kStats) co.set(acc, nb, q);
    return static_cast<std::uint32_t>(ip - src);
}

// Codes the k literals at s, as many to an 8-byte store as fit beside 7
// pending bits: six of the fixed code's up to 9 bits, four of up to 14,
// three of up to 16. Kept apart from the parse loop so that its values
// stay in registers.
[[gnu::noinline]] void code_literals(const CodeTables& t, const std::uint8_t* s, std::uint32_t k, std::uint64_t& acc_io,
                                     std::uint32_t& nb_io, std::uint8_t*& q_io) noexcept {
    std::uint64_t acc = acc_io;
    std::uint32_t nb = nb_io;
    std::uint8_t* q = q_io;
    auto put = [&](std::uint8_t b) {
        acc |= std::uint64_t{t.lit_code[b]} << nb;
        nb += t.lit_len[b];
    };
    auto store = [&] {
        core::store_le64(q, acc);
        q += nb >> 3;
        acc >>= nb & 0x38;
        nb &= 7;
    };
    auto groups = [&]<std::uint32_t kGroup>() {
        for (; k >= kGroup; k -= kGroup, s += kGroup) {
            for (std::uint32_t i = 0; i < kGroup; ++i) put(s[i]);
            store();
        }
    };
    if (t.lit_group == 6) groups.template operator()<6>();
    else if (t.lit_group == 4) groups.template operator()<4>();
    else groups.template operator()<3>();
    for (; k > 0; --k, ++s) {
        put(s[0]);
        store();
    }
    acc_io = acc;
    nb_io = nb;
    q_io = q;
}

// Where a literal stretch ended: the coder state and the first position
// not passed over (a match starts there, or it is the end).
struct Stretch {
    std::uint64_t acc;
    std::uint32_t nb;
    std::uint8_t* q;
    const std::uint8_t* ip;
};

// After a run of literals the main loop hands over to this parse-only loop:
// positions are entered into the head table until one has a matching
// candidate (it is left for the main loop) or ip_end is reached; their
// literals are coded afterwards by code_literals. The same parse as the
// main loop, without the bit writing and the match path between positions.
// History in the source buffer; room for 2 bytes a source byte.
template <bool kEarly, bool kStats>
[[gnu::noinline]] Stretch literal_stretch(const Parser& ps, const CodeTables& t, const std::uint8_t* ip,
                                          const std::uint8_t* ip_end, std::uint64_t acc, std::uint32_t nb,
                                          std::uint8_t* q, Counts counts) noexcept {
    std::int32_t* const head = ps.head;
    const std::uint32_t mask = ps.mask;
    const std::uint32_t far = ps.win_size - 1;
    const std::uintptr_t pos_base = reinterpret_cast<std::uintptr_t>(ps.src) - ps.index;
    const std::uint8_t* const start = ip;
    alignas(16) std::uint16_t run[kRun];
    // A position's entry is written right after it is read: the hashes are
    // known ahead, so a later read of the same slot takes the stored value
    // from the store buffer. The position that finds a match gets its old
    // entry back, as the main loop codes it and writes the entry itself.
    for (bool found = false; ip < ip_end && !found;) {
        hash_run(ip, mask, run);
        const std::uint32_t span = static_cast<std::uint32_t>(std::min<std::size_t>(kRun, ip_end - ip));
        const std::uint32_t p0 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ip) - pos_base);
        // Tests position p0 + j; the candidate's bytes are addressed by its
        // position alone.
        auto hit = [&](std::uint32_t j) {
            const std::uint32_t p = p0 + j;
            const std::uint32_t h = run[j];
            const std::uint32_t c = static_cast<std::uint32_t>(head[h]);
            head[h] = static_cast<std::int32_t>(p);
            bool found;
            if constexpr (kEarly) {
                // Below position window size - 1 a candidate is usable when
                // it lies in [0, p). While the table fills up that test alone
                // would often mispredict: one branch for both tests (an
                // unusable candidate reads the current word and ok masks
                // the result off).
                const std::uint32_t ok = 0u - static_cast<std::uint32_t>(c < p);
                const std::uint32_t cp = c < p ? c : p;
                found = ((load_le32(reinterpret_cast<const std::uint8_t*>(pos_base + cp)) ^ load_le32(ip + j)) | ~ok) == 0;
            } else {
                found = p - 1 - c < far && load_le32(reinterpret_cast<const std::uint8_t*>(pos_base + c)) == load_le32(ip + j);
            }
            if (found) [[unlikely]] head[h] = static_cast<std::int32_t>(c);
            return found;
        };
        std::uint32_t j = 0;
        // Eight positions an iteration, so that they share the loop's
        // bookkeeping and address their bytes and hashes by constant offsets.
        for (; j + 8 <= span; j += 8) {
            std::uint32_t k = 8;
            if (hit(j)) [[unlikely]] k = 0;
            else if (hit(j + 1)) [[unlikely]] k = 1;
            else if (hit(j + 2)) [[unlikely]] k = 2;
            else if (hit(j + 3)) [[unlikely]] k = 3;
            else if (hit(j + 4)) [[unlikely]] k = 4;
            else if (hit(j + 5)) [[unlikely]] k = 5;
            else if (hit(j + 6)) [[unlikely]] k = 6;
            else if (hit(j + 7)) [[unlikely]] k = 7;
            if (k < 8) [[unlikely]] {
                j += k;
                found = true;
                break;
            }
        }
        for (; !found && j < span; ++j) {
            if (hit(j)) [[unlikely]] {
                found = true;
                break;
            }
        }
        ip += j;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(ip - start);
    if constexpr (kStats) {
        for (std::uint32_t i = 0; i < n; ++i) ++counts.lit[start[i]];
    } else {
        code_literals(t, start, n, acc, nb, q);
    }
    return {acc, nb, q, ip};
}

// The roomed main loop over [off, end) with the history in the source
// buffer, in pieces: after a piece of nearly all literals (coded at 7/8 of
// its size or more; counted with at most one match per 64 bytes) the next
// one is parsed by literal_stretch with the main loop taking only the
// matches. Both give the same parse and bits.
template <bool kEarly, bool kStats = false>
std::uint32_t roomed_run(const Parser& ps, const CodeTables& t, std::uint32_t off, std::uint32_t end, Coder& co,
                         Counts counts = {}) noexcept {
    constexpr std::uint32_t kPiece = 4096;
    auto matches = [&] {
        std::uint32_t m = 0;
        for (std::uint32_t k = 0; k < kDistSymbols; ++k) m += counts.dist[k];
        return m;
    };
    bool literals = false;
    while (off < end) {
        const std::uint32_t piece_end = end - off > kPiece ? off + kPiece : end;
        const std::uint8_t* const q0 = co.out();
        const std::uint32_t off0 = off;
        std::uint32_t m0 = 0;
        if constexpr (kStats) m0 = matches();
        if (literals) {
            while (off < piece_end) {
                const Stretch st = literal_stretch<kEarly, kStats>(ps, t, ps.src + off, ps.src + piece_end, co.acc_,
                                                                   co.nb_, co.out(), counts);
                co.set(st.acc, st.nb, st.q);
                off = static_cast<std::uint32_t>(st.ip - ps.src);
                if (off < piece_end) off = fast_loop<true, true, kEarly, kStats>(ps, t, off, off + 1, co, counts);
            }
        } else {
            off = fast_loop<true, true, kEarly, kStats>(ps, t, off, piece_end, co, counts);
        }
        if constexpr (kStats) literals = std::uint64_t{matches() - m0} * 64 <= off - off0;
        else literals = std::uint64_t(co.out() - q0) * 8 >= 7 * std::uint64_t{off - off0};
    }
    return off;
}

// Main loop of the statistics pass: the positions before window size - 1
// (where a candidate must also not lie before position 0) and the rest.
std::uint32_t stats_main(const Parser& ps, std::uint32_t rem, Counts counts) noexcept {
    const std::uint32_t far = ps.win_size - 1;
    const std::uint32_t main_end = rem - kMaxMatch;
    std::uint32_t stop = main_end;
    if (ps.index < far && std::uint64_t{far} - ps.index < stop) stop = far - ps.index;
    const bool contiguous = ps.window == ps.src;
    // Never used: the counting loop neither codes nor stores.
    BitSink none{};
    Coder co(none);
    std::uint32_t off = 0;
    if (ps.index < far) {
        off = contiguous ? roomed_run<true, true>(ps, kFixed, off, stop, co, counts)
                         : fast_loop<false, true, true, true>(ps, kFixed, off, stop, co, counts);
    }
    if (off < main_end) {
        off = contiguous ? roomed_run<false, true>(ps, kFixed, off, main_end, co, counts)
                         : fast_loop<false, true, false, true>(ps, kFixed, off, main_end, co, counts);
    }
    return off;
}

}  // namespace

bool needs_rebase(std::uint32_t index, std::uint32_t win_size, std::uint32_t remaining) noexcept {
    return index + win_size + remaining >= (0x7FFFFFFFu ^ remaining) && index > win_size;
}

void rebase_head(ParseJob& job) noexcept {
    const std::int64_t delta = std::int64_t{job.win_size} - job.index;
    for (std::uint32_t i = 0; i < job.hash_size; ++i) {
        const std::int64_t v = std::max<std::int64_t>(job.head[i], -32768) + delta;
        job.head[i] = static_cast<std::int32_t>(std::max<std::int64_t>(v, -32768));
    }
    job.index = job.win_size;
}

void gather_stats(ParseJob& job, std::uint32_t* lit_counts, std::uint32_t* dist_counts) noexcept {
    const Parser ps{job.src, job.window, job.index, job.remaining, job.win_size, job.head, job.hash_size - 1};
    const std::uint32_t rem = job.remaining;
    std::uint32_t off = 0;
    auto element = [&](std::uint32_t limit) {
        const std::uint32_t h = hash4(ps.src + off, ps.mask);
        std::uint32_t d;
        const std::uint32_t n = probe(ps, off, limit, h, d);
        ps.head[h] = static_cast<std::int32_t>(ps.index + off);
        if (n == 0) {
            ++lit_counts[ps.src[off]];
            ++off;
            return;
        }
        ++lit_counts[257 + kLengthCode[n - 3]];
        ++dist_counts[kDistCode[dist_slot(d)]];
        ps.insert_after(off);
        off += n;
    };
    if (rem > kMaxMatch) off = stats_main(ps, rem, Counts{lit_counts, dist_counts});
    if (job.flush >= 2) {
        if (std::uint64_t{off} + 4 <= rem) element(rem - off);
        for (; off < rem; ++off) ++lit_counts[ps.src[off]];
    }
    job.src += off;
    job.remaining -= off;
    job.index += off;
}

void encode(ParseJob& job, BitSink& sink, const std::uint32_t* lit_codes, const std::uint32_t* dist_codes,
            const std::uint8_t* header, std::uint32_t header_bits) noexcept {
    CodeTables local;
    const CodeTables* t = &kFixed;
    if (lit_codes != nullptr) {
        load_tables(lit_codes, dist_codes, local);
        t = &local;
    }
    const Parser ps{job.src, job.window, job.index, job.remaining, job.win_size, job.head, job.hash_size - 1};
    const std::uint32_t rem = job.remaining;
    Coder co(sink);
    std::uint32_t off = 0;

    if (header != nullptr) {
        // The header's first three bits are the caller's and already pending.
        for (std::uint32_t b = 3; b < header_bits;) {
            const std::uint32_t take = std::min<std::uint32_t>(header_bits - b, 8 - (b & 7));
            co.put((header[b >> 3] >> (b & 7)) & ((1u << take) - 1), take);
            b += take;
            co.flush_bytes();
        }
    }
    co.flush_bytes();

    bool stopped = false;
    // A short stream with the caller's tables always codes its first byte,
    // so that the header is never written twice.
    if (lit_codes != nullptr && std::uint64_t{job.index} + rem <= kMaxMatch && rem > 0) {
        const std::uint32_t e = t->lit[ps.src[0]];
        if (co.fits(e >> 24)) {
            if (rem >= 4) ps.head[hash4(ps.src, ps.mask)] = static_cast<std::int32_t>(ps.index);
            co.put(e & 0xFFFFFF, e >> 24);
            co.flush_bytes();
            off = 1;
        } else {
            stopped = true;
        }
    }

    if (!stopped && rem > kMaxMatch && co.fast_room()) {
        const bool roomed = std::uint64_t{co.room()} >= 2 * std::uint64_t{rem - off} + 16;
        const bool contiguous = ps.window == ps.src;
        // Below position window size - 1 a candidate must also not lie
        // before position 0; past it the window test alone decides.
        const std::uint32_t far = job.win_size - 1;
        std::uint32_t stop = rem - kMaxMatch;
        if (ps.index < far && std::uint64_t{far} - ps.index < stop) stop = far - ps.index;
        for (int phase = 0; phase < 2 && off < rem - kMaxMatch && co.fast_room(); ++phase) {
            const bool early = std::uint64_t{ps.index} + off < far;
            const std::uint32_t end = early ? std::max(stop, off) : rem - kMaxMatch;
            if (early) {
                if (contiguous && roomed) off = roomed_run<true>(ps, *t, off, end, co);
                else if (contiguous) off = fast_loop<true, false, true>(ps, *t, off, end, co);
                else if (roomed) off = fast_loop<false, true, true>(ps, *t, off, end, co);
                else off = fast_loop<false, false, true>(ps, *t, off, end, co);
                if (off < end) break;  // the room ran short
            } else {
                if (contiguous && roomed) off = roomed_run<false>(ps, *t, off, end, co);
                else if (contiguous) off = fast_loop<true, false, false>(ps, *t, off, end, co);
                else if (roomed) off = fast_loop<false, true, false>(ps, *t, off, end, co);
                else off = fast_loop<false, false, false>(ps, *t, off, end, co);
            }
        }
    }

    // Careful loops: matches only with 4 bytes of room, whole bytes after
    // each element, table writes only for elements that are coded.
    auto element = [&](std::uint32_t limit) -> bool {
        const std::uint32_t h = hash4(ps.src + off, ps.mask);
        std::uint32_t d = 0;
        const std::uint32_t n = co.room() >= 4 ? probe(ps, off, limit, h, d) : 0;
        std::uint64_t bits;
        std::uint32_t count;
        if (n != 0) {
            match_bits(*t, n, d, bits, count);
        } else {
            const std::uint32_t e = t->lit[ps.src[off]];
            bits = e & 0xFFFFFF;
            count = e >> 24;
        }
        if (!co.fits(count)) return false;
        ps.head[h] = static_cast<std::int32_t>(ps.index + off);
        co.put(bits, count);
        co.flush_bytes();
        if (n != 0) {
            ps.insert_after(off);
            off += n;
        } else {
            ++off;
        }
        return true;
    };
    while (!stopped && std::uint64_t{off} + kMaxMatch < rem && co.room() > 0) stopped = !element(kMaxMatch);
    if (!stopped && job.flush >= 2 && std::uint64_t{off} + kMaxMatch >= rem) {
        while (!stopped && std::uint64_t{off} + 4 <= rem && co.room() > 0) stopped = !element(rem - off);
        while (!stopped && off < rem && co.room() > 0) {
            const std::uint32_t e = t->lit[ps.src[off]];
            if (!co.fits(e >> 24)) break;
            co.put(e & 0xFFFFFF, e >> 24);
            co.flush_bytes();
            ++off;
        }
    }
    co.finish();
    job.src += off;
    job.remaining -= off;
    job.index += off;
}

}  // namespace qel::deflate::fastest
