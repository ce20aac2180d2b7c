// LZSS encoder: hash chains over a 32 KiB window, at most 16 candidates per
// position, tokens packed most significant bit first.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "lzss/lzss_internal.h"

namespace qel::lzss {
namespace {

// Pending bits (left-aligned) and the caller's room for whole bytes.
struct BitSink {
    std::uint64_t bits;
    std::int32_t count;
    std::uint8_t* out;
    std::uint64_t room;

    void put(std::uint32_t value, int width) noexcept {
        bits |= static_cast<std::uint64_t>(value) << (64 - count - width);
        count += width;
    }
    // Writes every whole pending byte that fits.
    void drain() noexcept {
        if (room >= 8) {
            core::store_be64(out, bits);
            const int k = count >> 3;  // count < 64, so k <= 7 and the shift below is defined
            out += k;
            room -= static_cast<std::uint64_t>(k);
            bits = k ? bits << (8 * k) : bits;
            count -= 8 * k;
            return;
        }
        while (count >= 8 && room > 0) {
            *out++ = static_cast<std::uint8_t>(bits >> 56);
            bits <<= 8;
            count -= 8;
            --room;
        }
    }
};

inline std::int32_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::int32_t limit) noexcept {
    std::int32_t k = 0;
    while (k + 8 <= limit) {
        const std::uint64_t x = core::load_le64(a + k) ^ core::load_le64(b + k);
        if (x) return k + (__builtin_ctzll(x) >> 3);
        k += 8;
    }
    while (k < limit && a[k] == b[k]) ++k;
    return k;
}

// Positions are kept in 32 bits; far into a stream every entry is moved
// back by a multiple of 32768, to about 2 * 32768. Entries that fall
// out of reach become empty, which changes no search result.
void rebase(EncodeState& s, std::int64_t shift) noexcept {
    auto move = [shift](std::int32_t& e) {
        const std::int64_t v = static_cast<std::int64_t>(e) - shift;
        e = v < kEmpty ? kEmpty : static_cast<std::int32_t>(v);
    };
    for (auto& e : s.chain) move(e);
    for (auto& e : s.head) move(e);
    s.buf_base = static_cast<std::int32_t>(s.buf_base - shift);
    s.pos_base += shift;
}

inline constexpr std::int64_t kRebaseAt = std::int64_t{1} << 30;
// Look-ahead a coded position needs: a match of 258 plus the hash of its last
// entered position.
inline constexpr std::int64_t kLookahead = kMaxMatch + 2;
inline constexpr std::int64_t kLoadChunk = 16384;

}  // namespace

void encode_init(EncodeState& s) noexcept {
    s.hash_rows = kHashRows.data();
    for (auto& e : s.chain) e = kEmpty;
    for (auto& e : s.head) e = kEmpty;
    s.total = 0;
    s.bit_count = 0;
    s.bits = 0;
    s.buf_base = 0;
    s.pos_base = 0;
}

QelStatus encode(EncodeState& s, const std::uint8_t* src, std::uint32_t n, std::uint8_t* dst,
                 std::uint32_t dst_room, std::uint32_t& consumed, std::uint32_t& written) noexcept {
    BitSink w{s.bits, s.bit_count, dst, dst_room};
    // Whole bytes left from a call that filled its destination go first, so
    // the pending bits never grow beyond one token plus seven.
    w.drain();

    std::int64_t p0 = s.total - s.pos_base;  // internal position of src[0]
    std::int64_t p = p0;
    std::int64_t end = p0 + n;
    std::int64_t loaded = p0;  // buf holds this call's bytes up to here
    QelStatus status = qelStatusOk;
    bool stopped = w.room == 0;

    std::int32_t* const chain = s.chain;
    std::int32_t* const head = s.head;

    while (!stopped && p < end) {
        if (p > kRebaseAt) {
            // A multiple of 32768 keeps every chain slot where it is.
            const std::int64_t shift = (p - 2 * kWindow) & ~std::int64_t{kWindow - 1};
            rebase(s, shift);
            p -= shift;
            p0 -= shift;
            end -= shift;
            loaded -= shift;
        }
        // Load the next piece, sliding the buffer down when it lacks room;
        // the slide keeps the 32768 bytes a match may reach back to.
        if (loaded < end) {
            const std::int64_t want = std::min(end - loaded, kLoadChunk);
            if (kBufSize - (loaded - s.buf_base) < want) {
                const std::int64_t keep_from = std::max<std::int64_t>(s.buf_base, p - kWindow);
                std::memmove(s.buf, s.buf + (keep_from - s.buf_base), static_cast<std::size_t>(loaded - keep_from));
                s.buf_base = static_cast<std::int32_t>(keep_from);
            }
            const std::int64_t take = std::min(end - loaded, kBufSize - (loaded - s.buf_base));
            std::memcpy(s.buf + (loaded - s.buf_base), src + (loaded - p0), static_cast<std::size_t>(take));
            loaded += take;
        }
        const std::uint8_t* const buf = s.buf;
        const std::int64_t bb = s.buf_base;
        const std::int64_t lim = loaded == end ? end - 2 : loaded - kLookahead;

        while (p < lim) {
            const std::uint8_t* ip = buf + (p - bb);
            const std::int32_t h = hash3(ip);
            const std::int32_t c = head[h];
            chain[p & (kWindow - 1)] = c;
            head[h] = static_cast<std::int32_t>(p);

            const std::int32_t max_len = static_cast<std::int32_t>(std::min<std::int64_t>(kMaxMatch, end - 2 - p));
            std::int32_t best = 2;
            std::int64_t best_pos = c;
            std::int64_t cand = c;
            if (best < max_len) {
                std::uint16_t want = core::load_le16(ip + best - 1);
                for (int k = 0; k < kMaxCandidates; ++k) {
                    const std::int64_t d = p - cand;  // >= 1: entries lie before p
                    if (d >= kWindow) break;
                    const std::uint8_t* cp = ip - d;
                    if (core::load_le16(cp + best - 1) == want) {
                        const std::int32_t len = match_length(ip, cp, max_len);
                        if (len > best) {
                            best = len;
                            best_pos = cand;
                            if (best >= max_len) break;
                            want = core::load_le16(ip + best - 1);
                        }
                    }
                    cand = chain[cand & (kWindow - 1)];
                }
            }

            if (best >= kMinMatch) {
                w.put((static_cast<std::uint32_t>(p - best_pos) << 8) | static_cast<std::uint32_t>(best - kMinMatch),
                      24);
                for (std::int64_t q = p + 1; q < p + best; ++q) {
                    const std::int32_t hq = hash3(buf + (q - bb));
                    chain[q & (kWindow - 1)] = head[hq];
                    head[hq] = static_cast<std::int32_t>(q);
                }
                p += best;
            } else {
                w.put(0x100u | *ip, 9);
                p += 1;
            }
            w.drain();
            if (w.room == 0 && (p < end || w.count >= 8)) {
                stopped = true;
                break;
            }
        }
        if (stopped || loaded < end) continue;

        // The last two bytes of every call are literals.
        while (p < end) {
            w.put(0x100u | buf[p - bb], 9);
            ++p;
            w.drain();
            if (w.room == 0 && (p < end || w.count >= 8)) {
                stopped = true;
                break;
            }
        }
    }
    if (stopped) status = qelStatusDstSizeShort;

    consumed = static_cast<std::uint32_t>(p - p0);
    written = static_cast<std::uint32_t>(w.out - dst);
    s.total += p - p0;
    s.bits = w.bits;
    s.bit_count = w.count;
    return status;
}

QelStatus encode_flush(EncodeState& s, std::uint8_t* dst, std::int32_t dst_room, std::int32_t& written) noexcept {
    std::int32_t k = 0;
    while (s.bit_count > 0 && k < dst_room) {
        dst[k++] = static_cast<std::uint8_t>(s.bits >> 56);
        s.bits <<= 8;
        s.bit_count = std::max(s.bit_count - 8, 0);
    }
    written = k;
    // Filling the destination exactly also asks for another call.
    return (s.bit_count > 0 || (k > 0 && k == dst_room)) ? qelStatusDstSizeShort : qelStatusOk;
}

}  // namespace qel::lzss
