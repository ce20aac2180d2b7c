// LZ4 block decoding. One loop serves every mode; each sequence is checked
// against both buffer ends in the order that fixes the statuses, and the
// copies themselves are wide (16 or 32 bytes at a time, overlapping matches
// replicated from a widened pattern) whenever the margin to both ends allows,
// exact otherwise. Both kinds of copy produce the same bytes. Short sequences
// far from both ends (at least 33 source and 64 destination bytes left) take
// a path whose margins make every end check unnecessary.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "core/mem.h"
#include "lz4/lz4_internal.h"

namespace qel::lz4 {
namespace {

// For an offset d < 16, shuffle indices that repeat the last d bytes over a
// 16-byte vector, and the largest multiple of d not above 16 (the stride at
// which that vector can be stored again).
constexpr auto kPatternMasks = [] {
    std::array<std::array<u8, 16>, 16> m{};
    for (int d = 1; d < 16; ++d)
        for (int j = 0; j < 16; ++j) m[d][j] = static_cast<u8>(j % d);
    return m;
}();
constexpr auto kPatternSteps = [] {
    std::array<u8, 16> s{};
    for (int d = 1; d < 16; ++d) s[d] = static_cast<u8>(16 / d * d);
    return s;
}();

inline void copy16(u8* d, const u8* s) noexcept { std::memcpy(d, s, 16); }

// 32 bytes, both halves loaded before either is stored.
inline void copy32(u8* d, const u8* s) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
}

// Literals with 32 readable and writable bytes of slack after the run.
inline void copy_literals_wide(u8* op, const u8* ip, std::size_t l) noexcept {
    copy16(op, ip);
    if (l <= 16) [[likely]]
        return;
    if (l >= 256) {
        // Long runs (incompressible data) move faster through memcpy.
        std::memcpy(op, ip, l);
        return;
    }
    for (std::size_t k = 16; k < l; k += 32) copy32(op + k, ip + k);
}

// Match of L bytes from m = op - d (d >= 1) with at least 32 writable bytes
// after op + L; the bytes before op + L are exactly those of a byte-by-byte
// copy. The common short match takes no branch on its length, and no load
// reads bytes stored by the same copy unless the offset forces it.
inline void copy_match_wide(u8* op, const u8* m, std::size_t L) noexcept {
    const std::size_t d = static_cast<std::size_t>(op - m);
    if (d >= 32) [[likely]] {
        // Both halves of each 32-byte step are read before they are stored.
        copy32(op, m);
        for (std::size_t k = 32; k < L; k += 32) copy32(op + k, m + k);
        return;
    }
    if (d >= 16) {
        copy16(op, m);
        for (std::size_t k = 16; k < L; k += 16) copy16(op + k, m + k);
        return;
    }
    // The load reaches past op into bytes not produced yet; the shuffle keeps
    // only the d bytes before op. Each store starts at a multiple of d.
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPatternMasks[d].data()));
    const __m128i pat = _mm_shuffle_epi8(src, mask);
    const std::size_t step = kPatternSteps[d];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(op), pat);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(op + step), pat);
    for (std::size_t k = 2 * step; k < L; k += step) _mm_storeu_si128(reinterpret_cast<__m128i*>(op + k), pat);
}

// Exact forward copy with byte-by-byte semantics (m < op). Periodic data is
// copied from the same source in chunks that double each time.
inline void copy_match_exact(u8* op, const u8* m, std::size_t L) noexcept {
    while (L != 0) {
        std::size_t c = static_cast<std::size_t>(op - m);
        if (c > L) c = L;
        std::memcpy(op, m, c);
        op += c;
        L -= c;
    }
}

// Where a match may read from: memory directly before op down to `lowest`
// (plain and prefix modes), or, in external mode, a dictionary standing for
// the positions just below `lowest`.
struct Window {
    const u8* lowest;
    const u8* dict;
    std::size_t dict_len;
};

template <bool kExt>
DecodeResult decode(const u8* const src, const std::int32_t src_len, u8* const out, const std::int32_t capacity,
                    const Window w) noexcept {
    const u8* ip = src;
    const u8* const iend = src + src_len;
    u8* op = out;
    u8* const oend = out + capacity;
    const QelStatus deflt = src_len == 1 ? qelStatusSrcSizeShort : qelStatusOk;

    auto report = [&](QelStatus st) noexcept {
        return DecodeResult{st, true, static_cast<std::int32_t>(ip - src), static_cast<std::int32_t>(op - out)};
    };
    // Bytes available for a match at distance d before op in memory, or the
    // dictionary split; returns false for a source outside the window.
    auto reach = [&](std::size_t d) noexcept -> bool {
        if (kExt) {
            // op - lowest can be negative when the output starts inside the
            // dictionary's positions; compare as integers.
            const std::intptr_t back = reinterpret_cast<std::intptr_t>(op) - reinterpret_cast<std::intptr_t>(w.lowest);
            return d != 0 && static_cast<std::intptr_t>(d) <= back + static_cast<std::intptr_t>(w.dict_len);
        } else {
            return d - 1 < static_cast<std::size_t>(op - w.lowest);  // d == 0 wraps
        }
    };
    // In external mode, whether a match at distance d starts in the dictionary.
    auto in_dict = [&](std::size_t d) noexcept -> bool {
        if (!kExt) return false;
        const std::intptr_t back = reinterpret_cast<std::intptr_t>(op) - reinterpret_cast<std::intptr_t>(w.lowest);
        return static_cast<std::intptr_t>(d) > back;
    };
    // Copies the first `count` bytes of a match at distance d whose source
    // starts in the dictionary; the rest continues from `lowest` onwards.
    auto copy_from_dict = [&](std::size_t d, std::size_t count) noexcept {
        const std::intptr_t back = reinterpret_cast<std::intptr_t>(op) - reinterpret_cast<std::intptr_t>(w.lowest);
        const std::size_t o = static_cast<std::size_t>(static_cast<std::intptr_t>(w.dict_len) + back -
                                                       static_cast<std::intptr_t>(d));
        std::size_t first = w.dict_len - o;
        if (first > count) first = count;
        std::memmove(op, w.dict + o, first);
        if (count > first) copy_match_exact(op + first, w.lowest, count - first);
    };

    for (;;) {
        unsigned token;
        std::size_t l;
        if (iend - ip >= 33 && oend - op >= 64) [[likely]] {
            token = *ip++;
            l = token >> 4;
            if (l != 15) [[likely]] {
                // A short literal run far from both ends: the margins cover
                // the 16-byte copy and none of the end checks can trigger.
                copy16(op, ip);
                ip += l;
                op += l;
                goto match;
            }
        } else {
            if (iend - ip <= 1) return report(deflt);
            token = *ip++;
            l = token >> 4;
        }
        {
            if (l == 15) {
                // A run of length bytes cut by the source end stops at it;
                // the checks below then report the short source. Most runs
                // below 270 need one byte.
                if (ip < iend && *ip != 255) [[likely]]
                    l += *ip++;
                else
                    while (ip < iend) {
                        const unsigned b = *ip++;
                        l += b;
                        if (b != 255) break;
                    }
            }
            const std::size_t orem = static_cast<std::size_t>(oend - op);
            const std::size_t srem = static_cast<std::size_t>(iend - ip);
            if (l + 32 <= srem && l + 32 <= orem) [[likely]] {
                copy_literals_wide(op, ip, l);
                ip += l;
                op += l;
            } else {
                if (l > orem) {
                    const std::size_t c = orem < srem ? orem : srem;
                    std::memcpy(op, ip, c);
                    ip += c;
                    op += c;
                    return report(qelStatusDstSizeShort);
                }
                if (l != srem && (l + 8 > srem || (kExt && l + 12 > orem))) {
                    const std::size_t c = l < srem ? l : srem;
                    std::memcpy(op, ip, c);
                    ip += c;
                    op += c;
                    return report(qelStatusSrcSizeShort);
                }
                if (l != 0) std::memcpy(op, ip, l);
                ip += l;
                op += l;
                if (ip == iend || op == oend) {
                    // Stopping at the destination end while the block goes
                    // on is a short destination, not a complete decode.
                    return report(op == oend && iend - ip > 1 ? qelStatusDstSizeShort : deflt);
                }
            }
        }

    match:
        // At least 8 source bytes remain here.
        const std::size_t d = core::load_le16(ip);
        ip += 2;
        if (!reach(d)) [[unlikely]]
            return DecodeResult{qelStatusError, false, 0, 0};
        std::size_t L = token & 15u;
        const std::size_t orem = static_cast<std::size_t>(oend - op);
        if (L != 15) {
            if (d >= 16 && orem >= 64 && !in_dict(d)) [[likely]] {
                // At most 18 bytes: 16 and 2 more, the second piece read
                // after the first is stored.
                copy16(op, op - d);
                std::memcpy(op + 16, op + 16 - d, 2);
                op += L + 4;
                continue;
            }
        } else {
            bool ended = false;
            while (ip < iend) {
                const unsigned b = *ip++;
                L += b;
                if (b != 255) {
                    ended = true;
                    break;
                }
            }
            if (!ended) return report(qelStatusSrcSizeShort);
            if (L > 2147483647u - 4) [[unlikely]]
                return DecodeResult{qelStatusSizeError, false, 0, 0};
        }
        L += 4;
        if (kExt && in_dict(d)) {
            const bool partial = L > orem;
            copy_from_dict(d, partial ? orem : L);
            if (partial) {
                op = oend;
                return report(qelStatusDstSizeShort);
            }
        } else if (L + 32 <= orem) [[likely]] {
            copy_match_wide(op, op - d, L);
        } else if (L > orem) {
            copy_match_exact(op, op - d, orem);
            op = oend;
            return report(qelStatusDstSizeShort);
        } else {
            copy_match_exact(op, op - d, L);
        }
        op += L;
    }
}

}  // namespace

DecodeResult decode_block(const u8* src, std::int32_t src_len, u8* out, std::int32_t capacity,
                          std::size_t history) noexcept {
    // `lowest` is only compared with, never read below the caller's history.
    const Window w{reinterpret_cast<const u8*>(reinterpret_cast<std::uintptr_t>(out) - history), nullptr, 0};
    return decode<false>(src, src_len, out, capacity, w);
}

DecodeResult decode_block_ext(const u8* src, std::int32_t src_len, u8* buffer, std::int32_t index,
                              std::int32_t capacity, const u8* dict, std::int32_t dict_len) noexcept {
    // Positions from dict_len on are buffer bytes; `lowest` stands for
    // position dict_len and is formed as an integer since the buffer may be
    // shorter than the dictionary.
    const Window w{reinterpret_cast<const u8*>(reinterpret_cast<std::uintptr_t>(buffer) +
                                               static_cast<std::uintptr_t>(dict_len)),
                   dict, static_cast<std::size_t>(dict_len)};
    u8* out = reinterpret_cast<u8*>(reinterpret_cast<std::uintptr_t>(buffer) +
                                    static_cast<std::uintptr_t>(static_cast<std::intptr_t>(index)));
    return decode<true>(src, src_len, out, capacity, w);
}

}  // namespace qel::lz4
