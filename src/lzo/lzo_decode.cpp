// The LZO1X decoder kernel. One walker serves both entry points: every read
// is checked against the source end, every write against the capacity and
// every match distance against the output produced so far. The checks are
// per instruction on the wide paths, which keeps them cheap; when an
// instruction does not fit, the bytes that do fit are produced one by one
// before the fault is reported, as a byte-wise checking decoder would.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/mem.h"
#include "lzo_internal.h"

namespace qel::lzo {
namespace {

using u8 = std::uint8_t;
using core::load_le16;
using core::load_le32;
using core::load_le64;
using core::store_le32;
using core::store_le64;

inline __m128i load16(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store16(void* p, __m128i v) noexcept { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Shuffle masks that repeat the d bytes before the output position over 16
// lanes, and the largest multiple of d not above 16, by which the same
// vector can be stored again without breaking the period.
constexpr auto kRepeatMask = [] {
    std::array<std::array<u8, 16>, 8> m{};
    for (int d = 1; d < 8; ++d)
        for (int i = 0; i < 16; ++i) m[d][i] = static_cast<u8>(i % d);
    return m;
}();
constexpr u8 kRepeatStep[8] = {0, 16, 16, 15, 16, 15, 12, 14};

// Copies k literal bytes. Wide 16-byte moves need 16 bytes of slack beyond
// the run in both buffers; otherwise the run is moved exactly, and a run
// that does not fit moves what fits and fails.
inline bool copy_literals(const u8*& ip, const u8* ip_end, u8*& op, u8* op_end, std::size_t k) noexcept {
    const std::size_t in_room = static_cast<std::size_t>(ip_end - ip);
    const std::size_t out_room = static_cast<std::size_t>(op_end - op);
    if (k > 256 && k <= in_room && k <= out_room) {
        // Long runs come from incompressible data; the library copy moves
        // them with the widest stores the processor has.
        std::memcpy(op, ip, k);
    } else if (k + 16 <= in_room && k + 16 <= out_room) [[likely]] {
        const u8* s = ip;
        u8* d = op;
        u8* const e = op + k;
        do {
            store16(d, load16(s));
            d += 16;
            s += 16;
        } while (d < e);
    } else if (k <= in_room && k <= out_room) {
        std::memcpy(op, ip, k);
    } else {
        const std::size_t m = std::min(k, std::min(in_room, out_room));
        std::memcpy(op, ip, m);
        return false;
    }
    ip += k;
    op += k;
    return true;
}

// The 1 to 3 literals a match's state bits announce.
inline bool copy_few_literals(const u8*& ip, const u8* ip_end, u8*& op, u8* op_end, std::size_t k) noexcept {
    if (ip_end - ip >= 4 && op_end - op >= 4) [[likely]] {
        store_le32(op, load_le32(ip));
        ip += k;
        op += k;
        return true;
    }
    return copy_literals(ip, ip_end, op, op_end, k);
}

// Copies a match of len bytes from dist bytes back, forward, so that short
// distances repeat their pattern.
inline bool copy_match(u8*& op, u8* op_beg, u8* op_end, std::size_t dist, std::size_t len) noexcept {
    if (dist > static_cast<std::size_t>(op - op_beg)) return false;
    const std::size_t out_room = static_cast<std::size_t>(op_end - op);
    const u8* m = op - dist;
    if (len + 16 <= out_room) [[likely]] {
        u8* d = op;
        u8* const e = op + len;
        if (dist >= 16 && len >= 64) {
            // A long match: copy what lies before the output position, then
            // twice as much, and so on. Each copy reads only bytes written
            // before it starts, so the library copy applies.
            std::size_t step = dist;
            while (static_cast<std::size_t>(e - d) > step) {
                std::memcpy(d, d - step, step);
                d += step;
                step *= 2;
            }
            std::memcpy(d, d - step, static_cast<std::size_t>(e - d));
        } else if (dist >= 16) {
            do {
                store16(d, load16(m));
                d += 16;
                m += 16;
            } while (d < e);
        } else if (dist >= 8) {
            do {
                store_le64(d, load_le64(m));
                d += 8;
                m += 8;
            } while (d < e);
        } else {
            // The load reaches past the output position, but stays below the
            // capacity; the mask uses only the dist bytes already decoded.
            const __m128i pat = _mm_shuffle_epi8(load16(m), load16(kRepeatMask[dist].data()));
            const std::size_t step = kRepeatStep[dist];
            do {
                store16(d, pat);
                d += step;
            } while (d < e);
        }
        op = e;
        return true;
    }
    const std::size_t cnt = std::min(len, out_room);
    for (std::size_t i = 0; i < cnt; ++i) op[i] = m[i];
    op += cnt;
    return len <= out_room;
}

// Reads the z zero bytes and the closing byte n >= 1 of a long length and
// returns 255 * z + n.
inline bool read_long_length(const u8*& ip, const u8* ip_end, std::size_t& value) noexcept {
    std::size_t zeros = 0;
    for (;;) {
        if (ip_end - ip >= 16) {
            const unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(load16(ip), _mm_setzero_si128())));
            if (mask == 0xFFFF) {
                zeros += 16;
                ip += 16;
                continue;
            }
            const unsigned c = static_cast<unsigned>(__builtin_ctz(~mask));
            zeros += c;
            ip += c;
            break;
        }
        while (ip < ip_end && *ip == 0) {
            ++zeros;
            ++ip;
        }
        if (ip >= ip_end) return false;
        break;
    }
    value = 255 * zeros + *ip++;
    return true;
}

}  // namespace

QelStatus decode_streams(const u8* src, std::size_t n, u8* dst, std::size_t cap, std::size_t* out_len) noexcept {
    const u8* ip = src;
    const u8* const ip_end = src + n;
    u8* op = dst;
    u8* const op_end = dst + cap;
    std::size_t t, len, dist, sbits;

    // The fast states run while an instruction of the usual sizes cannot
    // reach either buffer end: then only distances are checked. Anything
    // longer, or near an end, goes through the careful states, which check
    // every read and write and then hand back to the fast states.
    const auto roomy = [&]() noexcept { return (ip_end - ip >= 32) & (op_end - op >= 64); };

    if (n == 0) return qelStatusBrokenStream;

stream_start:
    t = *ip++;
    if (t >= 18) {
        const std::size_t k = t - 17;
        if (!copy_literals(ip, ip_end, op, op_end, k)) return qelStatusBrokenStream;
        if (ip >= ip_end) return qelStatusBrokenStream;
        t = *ip++;
        // A stream may end one byte after its opening run; that byte is
        // not executed.
        if (ip >= ip_end) goto done;
        if (k >= 4) goto after_run;
        goto after_few;
    }
    goto after_match_have_op;

    // Fast states.
fast_after_match:  // after a match with state bits 0
    if (!roomy()) goto after_match;
    t = *ip++;
    if (t >= 16) goto fast_match;
    if (t == 0 || t > 13) goto after_match_have_op;
    store16(op, load16(ip));
    ip += t + 3;
    op += t + 3;
fast_after_run:  // after a literal run
    if (!roomy()) goto after_run_read;
    t = *ip++;
    if (t >= 16) goto fast_match;
    dist = 2049 + (t >> 2) + (static_cast<std::size_t>(*ip++) << 2);
    len = 3;
    sbits = t & 3;
    goto fast_copy;
fast_after_literals:  // after the literals of a match's state bits
    if (!roomy()) goto after_literals;
    t = *ip++;
    if (t >= 16) goto fast_match;
    dist = 1 + (t >> 2) + (static_cast<std::size_t>(*ip++) << 2);
    len = 2;
    sbits = t & 3;
    goto fast_copy;
fast_match:
    if (t >= 64) {
        len = (t >> 5) + 1;
        dist = 1 + ((t >> 2) & 7) + (static_cast<std::size_t>(*ip++) << 3);
        sbits = t & 3;
    } else if (t >= 32) {
        len = t & 31;
        if (len == 0) goto match;
        len += 2;
        const std::size_t w = load_le16(ip);
        ip += 2;
        dist = 1 + (w >> 2);
        sbits = w & 3;
    } else {
        len = t & 7;
        if (len == 0) goto match;
        len += 2;
        const std::size_t w = load_le16(ip);
        ip += 2;
        const std::size_t field = ((t & 8) << 11) | (w >> 2);
        if (field == 0) {
            if (ip >= ip_end) goto done;
            goto stream_start;
        }
        dist = 16384 + field;
        sbits = w & 3;
    }
fast_copy:
    if (dist > static_cast<std::size_t>(op - dst)) return qelStatusBrokenStream;
    if (len > 32) goto copy;
    {
        // Straight-line moves of up to 48 bytes; the room check allowed 64.
        const u8* const m = op - dist;
        if (dist >= 16) {
            store16(op, load16(m));
            if (len > 16) store16(op + 16, load16(m + 16));
        } else if (dist >= 8) {
            store_le64(op, load_le64(m));
            store_le64(op + 8, load_le64(m + 8));
            if (len > 16) {
                store_le64(op + 16, load_le64(m + 16));
                store_le64(op + 24, load_le64(m + 24));
            }
        } else {
            const __m128i pat = _mm_shuffle_epi8(load16(m), load16(kRepeatMask[dist].data()));
            const std::size_t step = kRepeatStep[dist];
            store16(op, pat);
            store16(op + step, pat);
            if (len > 16) store16(op + 2 * step, pat);
        }
        op += len;
    }
    if (sbits == 0) goto fast_after_match;
    store_le32(op, load_le32(ip));
    ip += sbits;
    op += sbits;
    goto fast_after_literals;

    // Careful states.
after_match:
    if (ip >= ip_end) return qelStatusBrokenStream;
    t = *ip++;
after_match_have_op:
    if (t >= 16) goto match;
    if (t == 0) {
        if (!read_long_length(ip, ip_end, len)) return qelStatusBrokenStream;
        len += 18;
    } else {
        len = t + 3;
    }
    if (!copy_literals(ip, ip_end, op, op_end, len)) return qelStatusBrokenStream;
    goto fast_after_run;
after_run_read:
    if (ip >= ip_end) return qelStatusBrokenStream;
    t = *ip++;
after_run:
    if (t >= 16) goto match;
    if (ip >= ip_end) return qelStatusBrokenStream;
    dist = 2049 + (t >> 2) + (static_cast<std::size_t>(*ip++) << 2);
    len = 3;
    sbits = t & 3;
    goto copy;

after_literals:
    if (ip >= ip_end) return qelStatusBrokenStream;
    t = *ip++;
after_few:
    if (t >= 16) goto match;
    if (ip >= ip_end) return qelStatusBrokenStream;
    dist = 1 + (t >> 2) + (static_cast<std::size_t>(*ip++) << 2);
    len = 2;
    sbits = t & 3;
    goto copy;

match:
    // A source may end directly after a match opcode, which is then not
    // executed.
    if (ip >= ip_end) goto done;
    if (t >= 64) {
        len = (t >> 5) + 1;
        dist = 1 + ((t >> 2) & 7) + (static_cast<std::size_t>(*ip++) << 3);
        sbits = t & 3;
    } else if (t >= 32) {
        len = t & 31;
        if (len == 0) {
            if (!read_long_length(ip, ip_end, len)) return qelStatusBrokenStream;
            len += 33;
        } else {
            len += 2;
        }
        if (ip_end - ip < 2) return qelStatusBrokenStream;
        const std::size_t w = load_le16(ip);
        ip += 2;
        dist = 1 + (w >> 2);
        sbits = w & 3;
    } else {
        len = t & 7;
        if (len == 0) {
            if (!read_long_length(ip, ip_end, len)) return qelStatusBrokenStream;
            len += 9;
        } else {
            len += 2;
        }
        if (ip_end - ip < 2) return qelStatusBrokenStream;
        const std::size_t w = load_le16(ip);
        ip += 2;
        const std::size_t field = ((t & 8) << 11) | (w >> 2);
        if (field == 0 && (t & 7) != 0) {
            // End of stream; whatever follows is the next stream.
            if (ip >= ip_end) goto done;
            goto stream_start;
        }
        dist = 16384 + field;
        sbits = w & 3;
    }
copy:
    if (!copy_match(op, dst, op_end, dist, len)) return qelStatusBrokenStream;
    if (sbits == 0) goto fast_after_match;
    if (!copy_few_literals(ip, ip_end, op, op_end, sbits)) return qelStatusBrokenStream;
    goto fast_after_literals;

done:
    *out_len = static_cast<std::size_t>(op - dst);
    return qelStatusOk;
}

bool is_container(const u8* src, std::size_t n) noexcept {
    if (n < 4 || src[0] != 0x55) return false;
    const std::size_t c = src[1];
    if (c < 1 || c > 32 || src[2] != (c ^ 0x55)) return false;
    const std::size_t header = 3 + 4 * c;
    if (header > n) return false;
    const std::size_t size0 = c >= 2 ? load_le32(src + 7) : n - 7;
    if (size0 < 3 || size0 > n - header) return false;
    const u8* tail = src + header + size0 - 3;
    return tail[0] == 0x11 && tail[1] == 0 && tail[2] == 0;
}

QelStatus decode_container(const u8* src, std::size_t n, u8* dst, std::size_t cap, std::size_t* out_len) noexcept {
    const std::size_t c = src[1];
    const std::size_t total = load_le32(src + 3);
    const std::size_t header = 3 + 4 * c;
    if (total > cap) return qelStatusBrokenStream;
    std::size_t sum = 0;
    for (std::size_t k = 0; k + 1 < c; ++k) sum += load_le32(src + 7 + 4 * k);
    if (sum > n - header) return qelStatusBrokenStream;

    const std::size_t share = total / c;
    QelStatus status = qelStatusOk;
    std::size_t produced = 0;
    std::size_t pos = header;
    // Every chunk is decoded even after one has failed; the last failure
    // decides the status.
    for (std::size_t k = 0; k < c; ++k) {
        const bool last = k + 1 == c;
        const std::size_t size = last ? n - pos : load_le32(src + 7 + 4 * k);
        const std::size_t room = share + (last ? total % c : 0);
        std::size_t got = 0;
        const QelStatus st = decode_streams(src + pos, size, dst + k * share, room, &got);
        if (st != qelStatusOk)
            status = st;
        else
            produced += got;
        pos += size;
    }
    if (status != qelStatusOk) return status;
    *out_len = produced;
    return qelStatusOk;
}

}  // namespace qel::lzo
