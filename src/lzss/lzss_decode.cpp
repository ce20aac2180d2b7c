// LZSS decoder: any bit sequence decodes; output goes straight to the
// caller's destination, and the ring window carries the last 32 KiB of
// output from call to call.
#include <algorithm>
#include <cstring>

#include "core/helpers.h"
#include "core/mem.h"
#include "lzss/lzss_internal.h"

namespace qel::lzss {
namespace {

constexpr std::int32_t kMask = kWindow - 1;

struct Output {
    std::uint8_t* start;
    std::uint8_t* op;
    std::uint8_t* end;
    const DecodeState& s;

    // Copies `len` match bytes (len fits the room) from `dist` back; bytes
    // before this call's output come from the window.
    void copy_match(std::int32_t dist, std::int32_t len) noexcept {
        if (dist == 0) {  // a zero distance reads each byte onto itself
            op += len;
            return;
        }
        const std::int64_t produced = op - start;
        if (dist > produced) {
            const std::int32_t back = dist - static_cast<std::int32_t>(produced);
            std::int32_t n = std::min(len, back);
            len -= n;
            std::int32_t from = (s.wpos - back) & kMask;
            while (n > 0) {
                const std::int32_t piece = std::min(n, kWindow - from);
                core::copy_bytes(s.window + from, op, piece);
                op += piece;
                n -= piece;
                from = 0;
            }
            if (len == 0) return;
        }
        const std::uint8_t* from = op - dist;
        if (dist >= len) {
            core::copy_bytes(from, op, len);
            op += len;
            return;
        }
        if (dist >= 8) {
            // Each 8-byte move reads only bytes already written.
            while (len >= 8) {
                core::store_le64(op, core::load_le64(from));
                op += 8;
                from += 8;
                len -= 8;
            }
        }
        while (len-- > 0) *op++ = *from++;
    }
};

}  // namespace

void decode_init(DecodeState& s) noexcept {
    std::memset(s.window, 0, sizeof s.window);
    s.bit_count = 0;
    s.acc = 0;
    s.pend_dist = 0;
    s.pend_len = 0;
    s.wpos = 0;
}

QelStatus decode(DecodeState& s, const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t dst_room,
                 std::int32_t& consumed, std::int32_t& written) noexcept {
    Output o{dst, dst, dst + dst_room, s};
    const std::uint8_t* ip = src;
    const std::uint8_t* const iend = src + n;
    // Left-aligned bit buffer; bits below `count` are kept zero.
    std::uint64_t bb = static_cast<std::uint64_t>(s.acc) << 32;
    std::int32_t count = s.bit_count;
    QelStatus status = qelStatusOk;

    if (s.pend_len > 0) {
        const std::int32_t k = static_cast<std::int32_t>(std::min<std::int64_t>(s.pend_len, o.end - o.op));
        o.copy_match(s.pend_dist, k);
        s.pend_len -= k;
    }
    for (;;) {
        if (o.op == o.end) {
            status = qelStatusDstSizeShort;
            break;
        }
        if (iend - ip >= 8) {
            bb |= core::load_be64(ip) >> count;
            ip += (63 - count) >> 3;
            count |= 56;
            bb &= ~std::uint64_t{0} << (64 - count);
        } else {
            while (count <= 56 && ip < iend) {
                bb |= static_cast<std::uint64_t>(*ip++) << (56 - count);
                count += 8;
            }
        }
        // With 24 bits held any token is complete: decode on without
        // refilling while that lasts and room remains.
        bool starved = false;
        do {
            if (bb >> 63) {
                if (count < 9) {
                    starved = true;
                    break;
                }
                *o.op++ = static_cast<std::uint8_t>(bb >> 55);
                bb <<= 9;
                count -= 9;
            } else {
                if (count < 24) {
                    starved = true;
                    break;
                }
                const auto dist = static_cast<std::int32_t>((bb >> 48) & 0x7FFF);
                const auto len = static_cast<std::int32_t>((bb >> 40) & 0xFF) + kMinMatch;
                bb <<= 24;
                count -= 24;
                const std::int32_t k = static_cast<std::int32_t>(std::min<std::int64_t>(len, o.end - o.op));
                o.copy_match(dist, k);
                if (k < len) {
                    s.pend_dist = dist;
                    s.pend_len = len - k;
                }
            }
        } while (count >= 24 && o.op != o.end);
        // Fewer bits than the token needs after a refill: the source is used up.
        if (starved) break;
    }

    // Hand back whole bytes the 32-bit accumulator cannot keep; they were all
    // read in this call, since at most 32 bits came from the state.
    while (count > 32) {
        --ip;
        count -= 8;
    }
    bb &= count ? ~std::uint64_t{0} << (64 - count) : 0;
    s.acc = static_cast<std::uint32_t>(bb >> 32);
    s.bit_count = count;

    const auto produced = static_cast<std::int32_t>(o.op - dst);
    if (produced >= kWindow) {
        core::copy_bytes(o.op - kWindow, s.window, kWindow);
        s.wpos = 0;
    } else {
        const std::uint8_t* from = dst;
        std::int32_t left = produced;
        while (left > 0) {
            const std::int32_t piece = std::min(left, kWindow - s.wpos);
            core::copy_bytes(from, s.window + s.wpos, piece);
            from += piece;
            left -= piece;
            s.wpos = (s.wpos + piece) & kMask;
        }
    }
    consumed = static_cast<std::int32_t>(ip - src);
    written = produced;
    return status;
}

}  // namespace qel::lzss
