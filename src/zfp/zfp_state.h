// The ZFP stream state as it lies in the caller's 576 bytes, and the
// 64-bit bit writer and reader over the stream buffer. Fields are copied in
// and out with memcpy, so the caller's memory needs no particular alignment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/mem.h"

namespace qel::zfp {

inline constexpr std::uint32_t kStateId = 0x4B617398u;
inline constexpr std::int32_t kStateSize = 576;

struct State {
    std::uint32_t id;
    std::int32_t min_bits;
    std::int32_t max_bits;
    std::int32_t max_prec;
    std::int32_t min_exp;
    std::int32_t bit_count;   // encoder: bits waiting; decoder: bits unread
    std::uint64_t bit_buffer;
    std::uint8_t* pos;
    std::uint8_t* start;
    std::uint8_t* end;
    // The rest of the 576 bytes is the work area for one block of floats
    // and integers; the coder keeps that block on its own stack instead.
};
static_assert(sizeof(State) <= kStateSize);

inline constexpr std::int32_t kDefaultMinBits = 0;
inline constexpr std::int32_t kDefaultMaxBits = 4171;
inline constexpr std::int32_t kDefaultMaxPrec = 64;
inline constexpr std::int32_t kDefaultMinExp = -10740;

inline State load_state(const void* p) noexcept {
    State s;
    std::memcpy(&s, p, sizeof s);
    return s;
}
inline void store_state(void* p, const State& s) noexcept { std::memcpy(p, &s, sizeof s); }
inline std::uint32_t state_id(const void* p) noexcept { return core::load_le32(p); }

inline constexpr std::uint64_t low_mask(unsigned n) noexcept { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Least significant bit first; a word is stored when all 64 of its bits are
// known and 8 bytes of room remain. A failed store makes the writer stick:
// later bits are dropped and `failed` reports it, the fields keep the state
// reached before the failing store.
struct BitWriter {
    std::uint64_t buf;
    unsigned count;
    std::uint8_t* pos;
    std::uint8_t* end;
    bool failed = false;

    // v < 2^n, n <= 64.
    inline void put(std::uint64_t v, unsigned n) noexcept {
        if (failed) return;
        const unsigned c = count + n;
        if (c < 64) {
            buf |= v << count;
            count = c;
            return;
        }
        if (end - pos < 8) {
            failed = true;
            return;
        }
        core::store_le64(pos, buf | (v << count));
        pos += 8;
        count = c - 64;
        buf = count ? v >> (n - count) : 0;
    }
    inline void put_bit(bool b) noexcept { put(b ? 1u : 0u, 1); }
    inline void put_zeros(std::uint64_t n) noexcept {
        for (; n >= 64 && !failed; n -= 64) put(0, 64);
        put(0, static_cast<unsigned>(n));
    }
};

// Refills from the position with a whole little-endian word when 8 bytes
// remain before the end, else byte by byte with only the bytes a read needs.
// A needed byte beyond the end sets `failed`; reads then return zeros.
struct BitReader {
    std::uint64_t buf;
    unsigned count;
    const std::uint8_t* pos;
    const std::uint8_t* end;
    bool failed = false;

    // n <= 64.
    inline std::uint64_t get(unsigned n) noexcept {
        if (count >= n) {
            const std::uint64_t v = buf & low_mask(n);
            buf = n >= 64 ? 0 : buf >> n;
            count -= n;
            return v;
        }
        return refill_get(n);
    }
    inline bool get_bit() noexcept {
        if (count) {
            const bool b = buf & 1;
            buf >>= 1;
            --count;
            return b;
        }
        return refill_get(1) != 0;
    }

    // Reads bits until one is 1 or lim bits have been read; returns the bits
    // read and whether the last was the 1. Fetches exactly as reading the
    // bits one at a time would.
    inline unsigned scan_to_one(unsigned lim, bool& one) noexcept {
        unsigned read = 0;
        one = false;
        while (read < lim) {
            if (count == 0) {
                if (failed) return read;
                if (end - pos >= 8) {
                    buf = core::load_le64(pos);
                    pos += 8;
                    count = 64;
                } else if (pos != end) {
                    buf = *pos++;
                    count = 8;
                } else {
                    failed = true;
                    return read;
                }
            }
            const unsigned take = std::min(count, lim - read);
            const std::uint64_t window = buf & low_mask(take);
            if (window) {
                const unsigned z = static_cast<unsigned>(__builtin_ctzll(window)) + 1;
                buf = z >= 64 ? 0 : buf >> z;
                count -= z;
                one = true;
                return read + z;
            }
            buf = take >= 64 ? 0 : buf >> take;
            count -= take;
            read += take;
        }
        return read;
    }

    std::uint64_t refill_get(unsigned n) noexcept {
        if (failed) return 0;
        if (end - pos >= 8) {
            const std::uint64_t w = core::load_le64(pos);
            pos += 8;
            const std::uint64_t v = (buf | (w << count)) & low_mask(n);
            const unsigned used = n - count;
            buf = used >= 64 ? 0 : w >> used;
            count = 64 - used;
            return v;
        }
        unsigned __int128 acc = buf;
        unsigned have = count;
        while (have < n) {
            if (pos == end) {
                failed = true;
                return 0;
            }
            acc |= static_cast<unsigned __int128>(*pos++) << have;
            have += 8;
        }
        const std::uint64_t v = static_cast<std::uint64_t>(acc) & low_mask(n);
        buf = static_cast<std::uint64_t>(acc >> n);
        count = have - n;
        return v;
    }

    // Whole words inside the skipped range are stepped over unread.
    void skip(std::uint64_t r) noexcept {
        if (failed) return;
        if (r <= count) {
            buf = r >= 64 ? 0 : buf >> r;
            count -= static_cast<unsigned>(r);
            return;
        }
        r -= count;
        buf = 0;
        count = 0;
        const std::uint64_t words = r / 64;
        if (words > static_cast<std::uint64_t>(end - pos) / 8) {
            failed = true;
            return;
        }
        pos += 8 * words;
        get(static_cast<unsigned>(r % 64));
    }
};

}  // namespace qel::zfp
