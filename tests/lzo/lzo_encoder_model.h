// A deliberately plain model of both LZO1X coders: one position at a time,
// bytes compared one by one, the stream built in a vector. The suites hold
// the real coders to it: the same stream and the same table afterwards,
// whatever the table held before, on the fast and the checked paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crc32c_step.h"

namespace lzomodel {

using Bytes = std::vector<std::uint8_t>;

// Little-endian load of four bytes; p + 3 must lie inside s.
inline std::uint32_t word(const Bytes& s, std::size_t p) {
    return static_cast<std::uint32_t>(s[p]) | static_cast<std::uint32_t>(s[p + 1]) << 8 |
           static_cast<std::uint32_t>(s[p + 2]) << 16 | static_cast<std::uint32_t>(s[p + 3]) << 24;
}

// Only picks a slot: each coder masks the value to its table size, and different words can share a
// slot, so the candidate's bytes are compared afterwards.
inline std::uint32_t hash(const Bytes& s, std::size_t p) { return qel::core::crc32c_step_portable(0, word(s, p)); }

struct Writer {
    Bytes out;

    // Needs v >= 1. Each zero byte stands for 255 and the last byte is 1 to 255, so 255 stays one
    // byte and 256 becomes 0, 1.
    void ext(std::size_t v) {
        for (; v > 255; v -= 255) out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    // Literal run of k >= 1 bytes from s[from].
    void run(const Bytes& s, std::size_t from, std::size_t k) {
        if (k <= 3) {
            // So short a run gets no opcode: its count goes into the low two bits of the
            // second-to-last byte, which every match form leaves clear. A match must therefore
            // come directly before it.
            out[out.size() - 2] = static_cast<std::uint8_t>(out[out.size() - 2] | k);
        } else if (k <= 18) {
            out.push_back(static_cast<std::uint8_t>(k - 3));
        } else {
            out.push_back(0);
            ext(k - 18);
        }
        out.insert(out.end(), s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + k));
    }
    void match(std::size_t d, std::size_t len) {
        if (len <= 8 && d <= 2048) {
            // Length 4 at distance 8 gives 0x7C, 0x00. A length of 2 would fall into the 0x20
            // opcodes of the next form, but both coders pass at least 4.
            out.push_back(static_cast<std::uint8_t>(((len - 1) << 5) | (((d - 1) & 7) << 2)));
            out.push_back(static_cast<std::uint8_t>((d - 1) >> 3));
        } else if (d <= 16384) {
            if (len <= 33) {
                out.push_back(static_cast<std::uint8_t>(0x20 | (len - 2)));
            } else {
                out.push_back(0x20);
                ext(len - 33);
            }
            out.push_back(static_cast<std::uint8_t>(((d - 1) << 2) & 0xFF));
            out.push_back(static_cast<std::uint8_t>(((d - 1) >> 6) & 0xFF));
        } else {
            // e is at least 1, since distance 16384 took the branch above; a zero field with a
            // short length would read as the end marker. Bit 14 of e moves to bit 3 of the head,
            // so distance 49151 gives head 0x18 and offset bytes 0xFC, 0xFF.
            const std::size_t e = d - 16384;
            const std::uint8_t head = static_cast<std::uint8_t>(0x10 | ((e >> 11) & 8));
            if (len <= 9) {
                out.push_back(static_cast<std::uint8_t>(head | (len - 2)));
            } else {
                out.push_back(head);
                ext(len - 9);
            }
            out.push_back(static_cast<std::uint8_t>((e << 2) & 0xFF));
            out.push_back(static_cast<std::uint8_t>((e >> 6) & 0xFF));
        }
    }
    void tail(const Bytes& s, std::size_t ii) {
        const std::size_t k = s.size() - ii;
        // The opening form is possible only before any output, and 17 + 238 = 255 fills its byte.
        // It also covers 1 to 3 literals, which run() could not store without a preceding match.
        if (out.empty() && k <= 238) {
            out.push_back(static_cast<std::uint8_t>(17 + k));
            out.insert(out.end(), s.begin() + static_cast<long>(ii), s.end());
        } else if (k != 0) {
            run(s, ii, k);
        }
        out.insert(out.end(), {0x11, 0x00, 0x00});
    }
};

// Table coder over 32768 positions, updated in place.
inline Bytes encode_table(const Bytes& s, std::vector<std::uint32_t>& t) {
    Writer w;
    const std::size_t n = s.size();
    // Starting at 4 makes the first literal run at least 4 bytes long, as run() needs while no
    // match has been written.
    std::size_t ii = 0, ip = 4;
    // Written as a sum so that a short source cannot wrap; inside the loop n - 13 is then valid
    // too.
    while (ip + 13 < n) {
        std::uint32_t& e = t[hash(s, ip) & 0x7FFF];
        const std::size_t c = e;
        e = static_cast<std::uint32_t>(ip);
        // Zero means an empty slot. Entries may be left from another source, so c < ip must hold
        // before the subtraction; 49151 is 16384 + 32767, the farthest distance match() can
        // encode.
        if (c != 0 && c < ip && ip - c <= 49151) {
            std::size_t len = 0;
            while (ip + len < n - 13 && s[ip + len] == s[c + len]) ++len;
            if (len >= 4) {
                if (ip > ii) w.run(s, ii, ip - ii);
                w.match(ip - c, len);
                ip += len;
                ii = ip;
                continue;
            }
        }
        ++ip;
    }
    w.tail(s, ii);
    return w.out;
}

// Block coder; `h` holds the 16384 offsets of the last block afterwards.
inline Bytes encode_block(const Bytes& s, std::vector<std::uint16_t>& h) {
    Writer w;
    const std::size_t n = s.size();
    // ii outlives a block, so literals still pending at a block's end join the next run or the
    // tail.
    std::size_t ii = 0, prev_start = 0, misses = 0;
    for (std::size_t base = 0; base < n; base += 49152) {
        const std::size_t len = n - base < 49152 ? n - base : 49152;
        // Clearing keeps candidates inside the current block, so offsets fit 16 bits and distances
        // stay below 49152.
        h.assign(16384, 0);
        // Counts only bytes appended during the previous block, not pending literals. Above 45056
        // the block is probed singly and inherits the miss count.
        const bool pairs = base == 0 || w.out.size() - prev_start <= 45056;
        if (pairs) misses = 0;
        prev_start = w.out.size();
        if (len <= 20) continue;
        const std::size_t limit = base + len - 20;
        // Probes p: true on a hit, with its candidate in q.
        auto probe = [&](std::size_t p, std::size_t& q) {
            std::uint16_t& e = h[hash(s, p) & 0x3FFF];
            // An empty entry is not special: it names the block's first byte, and the word
            // comparison decides.
            q = base + e;
            e = static_cast<std::uint16_t>(p - base);
            return word(s, q) == word(s, p);
        };
        auto take = [&](std::size_t p, std::size_t q) {
            misses = 0;
            if (p > ii) w.run(s, ii, p - ii);
            std::size_t l = 4;
            while (l < 12 && s[p + l] == s[q + l]) ++l;
            if (l == 12) {
                // The limit is checked only between 16-byte steps, so a match may end up to 15
                // bytes past it, still inside the block. For 100 equal bytes, p = 5 and limit =
                // 80: l grows 12, 28, 44, 60, 76 and stops at position 81.
                while (p + l < limit) {
                    std::size_t a = 0;
                    while (a < 16 && s[p + l + a] == s[q + l + a]) ++a;
                    l += a;
                    if (a < 16) break;
                }
            }
            w.match(p - q, l);
            ii = p + l;
            return p + l;
        };
        // At least base + 1, so an empty entry lies before p, and at least ii + 5, so the block's
        // first run never needs the short form.
        std::size_t p = base + 1 + (ii + 4 > base ? ii + 4 - base : 0);
        while (p < limit) {
            std::size_t r, q0, q1;
            if (pairs) {
                // Both positions enter the table before either result is used, and the second
                // probe may find the first at distance 1.
                const bool h0 = probe(p, q0), h1 = probe(p + 1, q1);
                if (h0 || h1) {
                    p = h0 ? take(p, q0) : take(p + 1, q1);
                    continue;
                }
                misses += 2;
                if (misses < 32) {
                    p += 2;
                    continue;
                }
                r = p + 1;
            } else {
                if (probe(p, q0)) {
                    p = take(p, q0);
                    continue;
                }
                misses += 1;
                if (misses < 32) {
                    p += 1;
                    continue;
                }
                r = p;
            }
            p = limit;  // unless a skipping probe hits
            for (;;) {
                // At 32 misses the step is 1, so every other position is probed; at 64 it is 2.
                // take() resets the count.
                const std::size_t step = misses >> 5;
                const std::size_t np = r + 1 + step;
                if (np >= limit) break;
                const bool hit = probe(np, q0);
                misses += step;
                if (hit) {
                    p = take(np, q0);
                    break;
                }
                r = np;
            }
        }
    }
    w.tail(s, ii);
    return w.out;
}

}  // namespace lzomodel
