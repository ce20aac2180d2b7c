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

// Positions inside a block are offsets from its first byte (bs): they are
// what the table holds, and every load is then one address mode off bs.
//
// Stores p (whose first four bytes are cur) in its slot and returns the
// candidate the slot held.
inline std::size_t probe_word(u8* table, std::size_t p, std::uint32_t cur) noexcept {
    u8* const slot = table + 2 * (core::crc32c_step(0, cur) & (kTableEntries - 1));
    const std::size_t q = load_le16(slot);
    store_le16(slot, static_cast<std::uint16_t>(p));
    return q;
}

inline bool hits(const u8* bs, std::size_t q, std::uint32_t cur) noexcept { return load_le32(bs + q) == cur; }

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

// The coder's working values for one block, held in locals: the table and
// output are written through byte pointers, which the compiler must
// otherwise assume may change any field in memory.
struct Scan {
    const u8* bs;  // the block's first byte
    std::size_t limit;  // no offset at or beyond it is probed (but limit itself as a pair's second)
    u8* table;
    u8* op;
    u8* op_end;
    const u8* ii;
    std::uint64_t misses;
};

// Writes the pending literals and the match found at p; false if the unit
// does not fit (checked form only). Returns the offset after the match.
template <bool Checked>
inline bool take_match(Scan& s, std::size_t p, std::size_t q, std::size_t& next) noexcept {
    s.misses = 0;
    const std::size_t len = match_length(s.bs + p, s.bs + q, p, s.limit);
    const std::size_t k = static_cast<std::size_t>(s.bs + p - s.ii);
    const std::size_t dist = p - q;
    if constexpr (Checked) {
        const std::size_t need = (k ? run_header_size(k) + k : 0) + match_size(dist, len);
        if (need > static_cast<std::size_t>(s.op_end - s.op)) return false;
    }
    // The run ends at p < limit, at least 20 bytes before the source ends.
    if (k != 0) s.op = put_run<!Checked>(s.op, s.ii, k);
    s.op = put_match(s.op, dist, len);
    next = p + len;
    s.ii = s.bs + next;
    return true;
}

template <bool Checked, bool Pairs>
bool scan_block(Scan& s, std::size_t p) noexcept {
    std::uint32_t cur0, cur1;
    std::size_t r;
    for (;;) {
        if (p >= s.limit) return true;
        if constexpr (Pairs) {
            // Pair scanning always starts with no misses (a block scanned
            // in pairs starts at 0, a match resets it), so 16 missed pairs
            // end it: one bound covers that and the block's limit. Missed
            // pairs loop on their own; a match goes back through the outer
            // loop (which lays out faster than staying in here).
            const std::size_t p0 = p;
            const std::size_t end = std::min(p0 + 32, s.limit);
            bool matched = false;
            do {
                // Both words of the pair come from one load; one branch
                // tells whether either probe hit (the empty asm keeps the
                // compiler from testing the two hits with two branches).
                const std::uint64_t w = load_le64(s.bs + p);
                cur0 = static_cast<std::uint32_t>(w);
                cur1 = static_cast<std::uint32_t>(w >> 8);
                const std::size_t q0 = probe_word(s.table, p, cur0);
                const std::size_t q1 = probe_word(s.table, p + 1, cur1);
                const std::uint32_t x0 = load_le32(s.bs + q0) ^ cur0, x1 = load_le32(s.bs + q1) ^ cur1;
                std::uint32_t least = std::min(x0, x1);
                __asm__("" : "+r"(least));
                if (least == 0) {
                    const bool h0 = x0 == 0;
                    const std::size_t hp = h0 ? p : p + 1, hq = h0 ? q0 : q1;
                    if (!take_match<Checked>(s, hp, hq, p)) return false;
                    matched = true;
                    break;
                }
                p += 2;
            } while (p < end);
            if (matched) continue;
            s.misses = p - p0;
            if (s.misses < 32) return true;  // the limit came first
            r = p - 1;
        } else {
            cur0 = load_le32(s.bs + p);
            const std::size_t q0 = probe_word(s.table, p, cur0);
            if (hits(s.bs, q0, cur0)) {
                if (!take_match<Checked>(s, p, q0, p)) return false;
                continue;
            }
            s.misses += 1;
            if (s.misses < 32) {
                p += 1;
                continue;
            }
            r = p;
        }
        // Skipping: the stride grows with the misses until a probe hits.
        for (;;) {
            const std::uint64_t step = s.misses >> 5;
            const std::uint64_t np = r + 1 + step;
            if (np >= s.limit) return true;
            cur0 = load_le32(s.bs + np);
            const std::size_t q = probe_word(s.table, np, cur0);
            s.misses += step;
            if (hits(s.bs, q, cur0)) {
                if (!take_match<Checked>(s, np, q, p)) return false;
                break;
            }
            r = np;
        }
    }
}

template <bool Checked>
__attribute__((noinline)) bool code_block(Coder& c, std::size_t base, std::size_t len, std::size_t start, bool pairs) noexcept {
    Scan s{c.src + base, len - 20, c.table, c.op, c.op_end, c.src + c.ii, c.misses};
    const bool ok = pairs ? scan_block<Checked, true>(s, start - base) : scan_block<Checked, false>(s, start - base);
    c.op = s.op;
    c.ii = static_cast<std::size_t>(s.ii - c.src);
    c.misses = s.misses;
    return ok;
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
        // Pending literals of a later block start at least 5 bytes before it.
        const std::size_t start = base + 1 + (c.ii + 4 > base ? c.ii + 4 - base : 0);
        const bool ok = checked ? code_block<true>(c, base, len, start, pairs) : code_block<false>(c, base, len, start, pairs);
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
