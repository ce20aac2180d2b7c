// The table coder: one pass, every position probed, a table of 32768
// 32-bit source positions that is never cleared. Leftover entries are only
// used after checks that keep them inside the current source and before the
// probed position, so whatever the table holds the stream stays valid.
#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lzo_emit.h"
#include "lzo_internal.h"

namespace qel::lzo {
namespace {

using u8 = std::uint8_t;
using core::load_le32;
using core::load_le64;

// Agreeing bytes of a and b, the first four known equal, at most max_len.
inline std::size_t extend_match(const u8* a, const u8* b, std::size_t max_len) noexcept {
    std::size_t len = 4;
    while (len + 8 <= max_len) {
        const std::uint64_t x = load_le64(a + len) ^ load_le64(b + len);
        if (x != 0) return len + (static_cast<std::size_t>(__builtin_ctzll(x)) >> 3);
        len += 8;
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

// Checked writes test the room for a whole unit (a literal run with its
// match, or the tail) before writing any of it; the unchecked form runs only
// with unchecked_room() and may store 16 bytes at a time.
template <bool Checked>
EncodeResult run(const u8* src, std::size_t n, u8* dst, std::size_t cap, u8* table) noexcept {
    u8* op = dst;
    u8* const op_end = dst + cap;
    const u8* const src_end = src + n;
    std::size_t ii = 0;
    if (n > 17) {
        // Matches stop 13 bytes before the end of the source.
        const std::size_t end = n - 13;
        // From end - 3 on no match of 4 bytes fits: those positions are
        // only stored.
        const std::size_t match_end = end - 3;
        std::size_t ip = 4;
        while (ip < match_end) {
            const std::uint32_t cur = load_le32(src + ip);
            u8* const slot = table + 4 * (core::crc32c_step(0, cur) & 0x7FFF);
            const std::uint32_t cand = load_le32(slot);
            core::store_le32(slot, static_cast<std::uint32_t>(ip));
            // One test for 0 < cand < ip with ip - cand <= 49151 (the
            // difference wraps when cand > ip); the candidate's bytes are
            // read only when it lies in range, else the position's own.
            // Folding the tests into one value keeps the often unpredictable
            // range test off the branch predictor.
            std::size_t bad = static_cast<std::size_t>(cand == 0) | static_cast<std::size_t>(ip - cand - 1 >= kMaxDistance);
            // The empty asm hides where the mask came from, so the compiler
            // selects the address arithmetically rather than with branches.
            __asm__("" : "+r"(bad));
            const std::size_t at = cand ^ ((cand ^ ip) & (0 - bad));
            if (((load_le32(src + at) ^ cur) | static_cast<std::uint32_t>(bad)) == 0) {
                const std::size_t len = extend_match(src + ip, src + cand, end - ip);
                const std::size_t k = ip - ii;
                const std::size_t dist = ip - cand;
                if constexpr (Checked) {
                    const std::size_t need = (k ? run_header_size(k) + k : 0) + match_size(dist, len);
                    if (need > static_cast<std::size_t>(op_end - op)) return {qelStatusDstSizeShort, 0, true};
                }
                if (k != 0) op = put_run<!Checked>(op, src + ii, k, src_end);
                op = put_match(op, dist, len);
                ip += len;
                ii = ip;
                continue;
            }
            ++ip;
        }
        for (; ip < end; ++ip) {
            u8* const slot = table + 4 * (core::crc32c_step(0, load_le32(src + ip)) & 0x7FFF);
            core::store_le32(slot, static_cast<std::uint32_t>(ip));
        }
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
