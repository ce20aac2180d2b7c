// The table coder: one pass, every position probed, a table of 32768
// 32-bit source positions that is never cleared. Leftover entries are only
// used after checks that keep them inside the current source and before the
// probed position, so whatever the table holds the stream stays valid.
#include <immintrin.h>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lzo_emit.h"
#include "lzo_internal.h"

namespace qel::lzo {
namespace {

using u8 = std::uint8_t;
using core::load_le32;
using core::load_le64;

// Agreeing bytes of a and b, the first four known equal, at most max_len:
// the next 8 bytes by one XOR, then 16 at a time by a byte-wise comparison,
// then the last few one by one.
inline std::size_t extend_match(const u8* a, const u8* b, std::size_t max_len) noexcept {
    std::size_t len = 4;
    if (len + 8 <= max_len) {
        const std::uint64_t x = load_le64(a + len) ^ load_le64(b + len);
        if (x != 0) return len + (static_cast<std::size_t>(__builtin_ctzll(x)) >> 3);
        len += 8;
        while (len + 16 <= max_len) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + len));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + len));
            const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)));
            if (eq != 0xFFFF) return len + static_cast<std::size_t>(__builtin_ctz(~eq));
            len += 16;
        }
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

// Whether candidate c is usable at p (0 < c < p, p - c <= 49151) and its
// first four bytes equal cur. A candidate out of range is read at 0 instead,
// through a mask: its bytes are neither fetched from far back nor chosen by
// a branch (the compiler would branch on the range test, which is as good
// as random; the empty asm keeps it from seeing where the mask came from).
// The one branch per probe is then the word comparison, which rarely
// succeeds where matches are rare; c = 0 is settled after it.
inline bool hits(const u8* src, std::size_t p, std::size_t c, std::uint32_t cur) noexcept {
    std::size_t in_range = 0 - static_cast<std::size_t>(p - c - 1 < kMaxDistance);
    __asm__("" : "+r"(in_range));
    if (load_le32(src + (c & in_range)) != cur) return false;
    return in_range != 0 && c != 0;
}

inline std::size_t slot_of(const u8* s) noexcept { return 4 * (core::crc32c_step(0, load_le32(s)) & 0x7FFF); }

// Checked writes test the room for a whole unit (a literal run with its
// match, or the tail) before writing any of it; the unchecked form runs only
// with unchecked_room() and may store 16 bytes at a time.
template <bool Checked>
EncodeResult run(const u8* src, std::size_t n, u8* dst, std::size_t cap, u8* table) noexcept {
    u8* op = dst;
    u8* const op_end = dst + cap;
    std::size_t ii = 0;
    if (n > 17) {
        // Matches stop 13 bytes before the end of the source.
        const std::size_t end = n - 13;
        // From end - 3 on no match of 4 bytes fits: those positions are
        // only stored.
        const std::size_t match_end = end - 3;
        std::size_t ip = 4;
        while (ip < match_end) {
            // Slots are hashed two positions before they are probed: a load
            // waits for every older store whose address is still unknown, so
            // a slot hashed just before its store would chain each position
            // to the one before.
            std::size_t s0 = slot_of(src + ip), s1 = slot_of(src + ip + 1);
            std::size_t cand = load_le32(table + s0);
            for (;;) {
                // ip + 2 + 4 <= n holds while ip < match_end.
                const std::size_t s2 = slot_of(src + ip + 2);
                // The next position's candidate is read before this one's
                // store (and mended if both share a slot), so that after a
                // mispredicted probe the next probe's candidate is at hand.
                const std::size_t next = load_le32(table + s1);
                core::store_le32(table + s0, static_cast<std::uint32_t>(ip));
                if (hits(src, ip, cand, load_le32(src + ip))) {
                    const std::size_t len = extend_match(src + ip, src + cand, end - ip);
                    const std::size_t k = ip - ii;
                    const std::size_t dist = ip - cand;
                    if constexpr (Checked) {
                        const std::size_t need = (k ? run_header_size(k) + k : 0) + match_size(dist, len);
                        if (need > static_cast<std::size_t>(op_end - op)) return {qelStatusDstSizeShort, 0, true};
                    }
                    // The run ends before match_end, 16 or more bytes before the end.
                    if (k != 0) op = put_run<!Checked>(op, src + ii, k);
                    op = put_match(op, dist, len);
                    ip += len;
                    ii = ip;
                    break;
                }
                cand = s1 == s0 ? ip : next;
                if (++ip >= match_end) break;
                s0 = s1;
                s1 = s2;
            }
        }
        for (; ip < end; ++ip) core::store_le32(table + slot_of(src + ip), static_cast<std::uint32_t>(ip));
    }
    const std::size_t k = n - ii;
    const bool first = op == dst;
    if (tail_size(k, first) > static_cast<std::size_t>(op_end - op))
        return {qelStatusDstSizeShort, static_cast<std::size_t>(op - dst), false};
    op = put_tail(op, src + ii, k, first);
    return {qelStatusOk, static_cast<std::size_t>(op - dst), false};
}

}  // namespace

EncodeResult encode_table(const u8* src, std::size_t n, u8* dst, std::size_t cap, u8* table) noexcept {
    if (cap >= unchecked_room(n)) return run<false>(src, n, dst, cap, table);
    return run<true>(src, n, dst, cap, table);
}

}  // namespace qel::lzo
