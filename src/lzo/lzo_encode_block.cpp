// The block coder: blocks of 49152 bytes, a 16384-entry table of 16-bit
// offsets cleared per block, positions probed in pairs (or singly after an
// incompressible block) and skipped over at a growing stride once 32 probes
// in a row have missed.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lzo_emit.h"
#include "lzo_internal.h"

namespace qel::lzo {
namespace {

using u8 = std::uint8_t;
using core::load_le16;
using core::load_le32;
using core::load_le64;
using core::store_le16;

constexpr std::size_t kTableEntries = 16384;
// A block whose predecessor produced more than this many bytes is scanned
// one position at a time.
constexpr std::size_t kSingleScanOutput = 45056;

struct Coder {
    const u8* src;
    std::size_t n;
    u8* dst;
    u8* op;
    u8* op_end;
    u8* table;
    std::size_t ii = 0;
    std::uint64_t misses = 0;
};

struct Block {
    std::size_t base;
    std::size_t limit;  // no position at or beyond it is probed (but limit itself as a pair's second)
};

// Stores p (whose first four bytes are cur) in its slot and returns the
// candidate the slot held.
inline std::size_t probe_word(Coder& c, const Block& b, std::size_t p, std::uint32_t cur) noexcept {
    u8* const slot = c.table + 2 * (core::crc32c_step(0, cur) & (kTableEntries - 1));
    const std::size_t q = b.base + load_le16(slot);
    store_le16(slot, static_cast<std::uint16_t>(p - b.base));
    return q;
}

inline std::size_t probe(Coder& c, const Block& b, std::size_t p, std::uint32_t& cur) noexcept {
    cur = load_le32(c.src + p);
    return probe_word(c, b, p, cur);
}

inline bool hits(const Coder& c, std::size_t q, std::uint32_t cur) noexcept { return load_le32(c.src + q) == cur; }

inline std::size_t match_length(const u8* a, const u8* b, std::size_t p, std::size_t limit) noexcept {
    const std::uint64_t x = load_le64(a + 4) ^ load_le64(b + 4);
    if (x != 0) return 4 + (static_cast<std::size_t>(__builtin_ctzll(x)) >> 3);
    std::size_t len = 12;
    while (p + len < limit) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + len));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + len));
        const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)));
        if (eq != 0xFFFF) return len + static_cast<std::size_t>(__builtin_ctz(~eq));
        len += 16;
    }
    return len;
}

// Writes the pending literals and the match found at p; false if the unit
// does not fit (checked form only). Returns the position after the match.
template <bool Checked>
inline bool take_match(Coder& c, const Block& b, std::size_t p, std::size_t q, std::size_t& next) noexcept {
    c.misses = 0;
    const std::size_t len = match_length(c.src + p, c.src + q, p, b.limit);
    const std::size_t k = p - c.ii;
    const std::size_t dist = p - q;
    if constexpr (Checked) {
        const std::size_t need = (k ? run_header_size(k) + k : 0) + match_size(dist, len);
        if (need > static_cast<std::size_t>(c.op_end - c.op)) return false;
    }
    if (k != 0) c.op = put_run<!Checked>(c.op, c.src + c.ii, k, c.src + c.n);
    c.op = put_match(c.op, dist, len);
    next = p + len;
    c.ii = next;
    return true;
}

template <bool Checked>
bool scan_block(Coder& c, const Block& b, std::size_t p, bool pairs) noexcept;

// The coder and block are copied into locals: the table and output are
// written through byte pointers, which the compiler must otherwise assume
// may change any field in memory.
template <bool Checked>
bool code_block(Coder& shared, const Block& block, std::size_t p, bool pairs) noexcept {
    Coder c = shared;
    const Block b = block;
    const bool ok = scan_block<Checked>(c, b, p, pairs);
    shared = c;
    return ok;
}

template <bool Checked>
inline __attribute__((always_inline)) bool scan_block(Coder& c, const Block& b, std::size_t p, bool pairs) noexcept {
    std::uint32_t cur0, cur1;
    std::size_t r;
    for (;;) {
        if (p >= b.limit) return true;
        if (pairs) {
            // Missed pairs loop on their own; a match goes back through the
            // outer loop (which lays out faster than staying in here).
            bool matched = false;
            for (;;) {
                // Both words of the pair come from one load; one branch
                // tells whether either probe hit (the empty asm keeps the
                // compiler from testing the two hits with two branches).
                const std::uint64_t w = load_le64(c.src + p);
                cur0 = static_cast<std::uint32_t>(w);
                cur1 = static_cast<std::uint32_t>(w >> 8);
                const std::size_t q0 = probe_word(c, b, p, cur0);
                const std::size_t q1 = probe_word(c, b, p + 1, cur1);
                unsigned hit = static_cast<unsigned>(hits(c, q0, cur0)) | static_cast<unsigned>(hits(c, q1, cur1)) << 1;
                __asm__("" : "+r"(hit));
                if (hit != 0) {
                    const bool h0 = hit & 1;
                    const std::size_t hp = h0 ? p : p + 1, hq = h0 ? q0 : q1;
                    if (!take_match<Checked>(c, b, hp, hq, p)) return false;
                    matched = true;
                    break;
                }
                c.misses += 2;
                if (c.misses >= 32) break;
                p += 2;
                if (p >= b.limit) return true;
            }
            if (matched) continue;
            r = p + 1;
        } else {
            const std::size_t q0 = probe(c, b, p, cur0);
            if (hits(c, q0, cur0)) {
                if (!take_match<Checked>(c, b, p, q0, p)) return false;
                continue;
            }
            c.misses += 1;
            if (c.misses < 32) {
                p += 1;
                continue;
            }
            r = p;
        }
        // Skipping: the stride grows with the misses until a probe hits.
        for (;;) {
            const std::uint64_t s = c.misses >> 5;
            const std::uint64_t np = r + 1 + s;
            if (np >= b.limit) return true;
            const std::size_t q = probe(c, b, np, cur0);
            c.misses += s;
            if (hits(c, q, cur0)) {
                if (!take_match<Checked>(c, b, np, q, p)) return false;
                break;
            }
            r = np;
        }
    }
}

}  // namespace

EncodeResult encode_block(const u8* src, std::size_t n, u8* dst, std::size_t cap, u8* table) noexcept {
    Coder c{src, n, dst, dst, dst + cap, table};
    std::size_t prev_start = 0;
    bool checked = false;
    for (std::size_t base = 0; base < n; base += kBlockSize) {
        const std::size_t len = std::min(kBlockSize, n - base);
        std::memset(table, 0, 2 * kTableEntries);
        const std::size_t out = static_cast<std::size_t>(c.op - dst);
        bool pairs = true;
        if (base != 0 && out - prev_start > kSingleScanOutput)
            pairs = false;
        else
            c.misses = 0;
        prev_start = out;
        // Once the room left cannot hold the worst case of the rest of this
        // block (with its pending literals), every later block is checked.
        if (!checked && cap - out < unchecked_room(base - c.ii + len)) checked = true;
        if (len <= 20) continue;
        const Block b{base, base + len - 20};
        // Pending literals of a later block start at least 5 bytes before it.
        const std::size_t start = base + 1 + (c.ii + 4 > base ? c.ii + 4 - base : 0);
        const bool ok = checked ? code_block<true>(c, b, start, pairs) : code_block<false>(c, b, start, pairs);
        if (!ok) return {qelStatusDstSizeShort, static_cast<std::size_t>(c.op - dst), false};
    }
    const std::size_t k = n - c.ii;
    const bool first = c.op == dst;
    if (tail_size(k, first) > static_cast<std::size_t>(c.op_end - c.op))
        return {qelStatusDstSizeShort, static_cast<std::size_t>(c.op - dst), false};
    c.op = put_tail(c.op, src + c.ii, k, first);
    return {qelStatusOk, static_cast<std::size_t>(c.op - dst), false};
}

}  // namespace qel::lzo
