// A deliberately plain LZO1X decoder that reads, checks and writes one byte
// at a time, straight from the format's state table. The suites and the
// fuzz targets hold the real decoders to it: same status, same length, and
// on failure the same bytes decoded up to the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeldc.h"

namespace lzoref {

struct Part {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;  // written from offset on, up to the fault on failure
};

// parts stays empty for an empty source, a leading end marker or a refused container; agrees()
// then compares no destination bytes.
struct Result {
    QelStatus status;
    std::size_t len;  // decoded length on success
    std::vector<Part> parts;
};

namespace detail {

// The helpers return false at the first byte they cannot read or write and keep what is already in
// out, which gives the partial output compared after a fault.
struct Walker {
    const std::uint8_t* src;
    std::size_t n, ip = 0, cap;
    std::vector<std::uint8_t>& out;

    bool rd(std::size_t& b) {
        if (ip >= n) return false;
        b = src[ip++];
        return true;
    }
    bool wr(std::uint8_t b) {
        if (out.size() >= cap) return false;
        out.push_back(b);
        return true;
    }
    bool literals(std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            std::size_t b;
            if (!rd(b) || !wr(static_cast<std::uint8_t>(b))) return false;
        }
        return true;
    }
    // Each zero adds 255 and the first nonzero byte ends the number: 0, 2 gives 257. Running out
    // of source is a failure.
    bool long_length(std::size_t& v) {
        std::size_t z = 0, b;
        for (;;) {
            if (!rd(b)) return false;
            if (b != 0) break;
            ++z;
        }
        v = 255 * z + b;
        return true;
    }
    // The source index is taken from the growing output, so it advances with each byte and an
    // overlapping copy repeats: distance 1 duplicates the last byte. A distance beyond the output
    // fails before anything is written.
    bool copy(std::size_t dist, std::size_t len) {
        if (dist > out.size()) return false;
        for (std::size_t i = 0; i < len; ++i)
            if (!wr(out[out.size() - dist])) return false;
        return true;
    }
};

// The state decides what an opcode below 16 means: a literal run in L (after a match without
// literals), a 3-byte match in R (after 4 or more literals), a 2-byte match in T (after 1 to 3).
enum class St { S, L, R, T };

// Decodes back-to-back streams into one output, so a later stream's match can reach bytes of an
// earlier one.
inline QelStatus streams(const std::uint8_t* src, std::size_t n, std::size_t cap, std::vector<std::uint8_t>& out) {
    Walker w{src, n, 0, cap, out};
    St st = St::S;
    std::size_t t;
    for (;;) {
        if (!w.rd(t)) return qelStatusBrokenStream;
        if (st == St::S) {
            if (t >= 18) {
                const std::size_t k = t - 17;
                if (!w.literals(k)) return qelStatusBrokenStream;
                if (!w.rd(t)) return qelStatusBrokenStream;
                // The opcode after an opening run ends decoding successfully if it is the last
                // source byte, whatever its value.
                if (w.ip >= n) return qelStatusOk;
                st = k >= 4 ? St::R : St::T;
            } else {
                // Values below 18 are ordinary opcodes here: 16 and 17 take the match branch,
                // smaller ones start a literal run.
                st = St::L;
            }
        }
        std::size_t len, dist, sbits, b;
        if (t >= 16) {
            if (w.ip >= n) return qelStatusOk;
            if (t >= 64) {
                if (!w.rd(b)) return qelStatusBrokenStream;
                len = (t >> 5) + 1;
                dist = 1 + ((t >> 2) & 7) + (b << 3);
                sbits = t & 3;
            } else {
                const bool middle = t >= 32;
                len = middle ? t & 31 : t & 7;
                if (len == 0) {
                    if (!w.long_length(len)) return qelStatusBrokenStream;
                    // The extended length continues after the largest short one: 0x20, 0, 5 gives
                    // 255 + 5 + 33 = 293.
                    len += middle ? 33 : 9;
                } else {
                    len += 2;
                }
                std::size_t lo, hi;
                if (!w.rd(lo) || !w.rd(hi)) return qelStatusBrokenStream;
                const std::size_t v = lo | (hi << 8);
                sbits = v & 3;
                if (middle) {
                    dist = 1 + (v >> 2);
                } else {
                    const std::size_t field = ((t & 8) << 11) | (v >> 2);
                    // Zero field with nonzero length bits is the end marker; with zero length bits
                    // it is a real match at distance 16384. After a marker, remaining source
                    // starts a new stream.
                    if (field == 0 && (t & 7) != 0) {
                        if (w.ip >= n) return qelStatusOk;
                        st = St::S;
                        continue;
                    }
                    dist = 16384 + field;
                }
            }
        } else if (st == St::L) {
            std::size_t k;
            if (t == 0) {
                if (!w.long_length(k)) return qelStatusBrokenStream;
                k += 18;
            } else {
                // Gives 4 to 18 literals, so every run from this branch leads to state R.
                k = t + 3;
            }
            if (!w.literals(k)) return qelStatusBrokenStream;
            st = St::R;
            continue;
        } else {
            if (!w.rd(b)) return qelStatusBrokenStream;
            len = st == St::R ? 3 : 2;
            // In R the distance starts at 2049, just past the reach of the two-byte near form. In
            // T, 0x08, 0x00 means distance 3.
            dist = (st == St::R ? 2049 : 1) + (t >> 2) + (b << 2);
            sbits = t & 3;
        }
        if (!w.copy(dist, len)) return qelStatusBrokenStream;
        if (sbits == 0) {
            st = St::L;
        } else {
            if (!w.literals(sbits)) return qelStatusBrokenStream;
            st = St::T;
        }
    }
}

inline std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened first because shifting it as an int could reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace detail

// What qelsDecodeLZOSafe_8u returns for (src, n) and a capacity.
inline Result decode(const std::uint8_t* src, std::size_t n, std::size_t cap) {
    Result r{qelStatusOk, 0, {}};
    // A leading end marker gives success with length 0 whatever follows, whereas streams() would
    // go on to the next stream.
    if (n == 0 || (n >= 3 && src[0] == 0x11 && src[1] == 0 && src[2] == 0)) return r;
    bool container = false;
    std::size_t c = 0, header = 0;
    if (n >= 4 && src[0] == 0x55) {
        c = src[1];
        // Three lead bytes, a 4-byte total and c - 1 chunk sizes of 4 bytes; the last chunk's size
        // is not stored.
        header = 3 + 4 * c;
        if (c >= 1 && c <= 32 && src[2] == (c ^ 0x55) && header <= n) {
            const std::size_t size0 = c >= 2 ? detail::le32(src + 7) : n - 7;
            // Chunk 0 must hold at least three bytes and fit the source before its last three are
            // read. If any test fails, the source is decoded as a plain stream.
            if (size0 >= 3 && size0 <= n - header) {
                const std::uint8_t* e = src + header + size0 - 3;
                container = e[0] == 0x11 && e[1] == 0 && e[2] == 0;
            }
        }
    }
    if (!container) {
        r.parts.push_back({0, {}});
        r.status = detail::streams(src, n, cap, r.parts[0].bytes);
        r.len = r.parts[0].bytes.size();
        return r;
    }
    const std::size_t total = detail::le32(src + 3);
    std::size_t sum = 0;
    for (std::size_t k = 0; k + 1 < c; ++k) sum += detail::le32(src + 7 + 4 * k);
    // Refused before any chunk is decoded. The sum leaves out the last chunk, which takes whatever
    // source remains.
    if (total > cap || sum > n - header) {
        r.status = qelStatusBrokenStream;
        return r;
    }
    const std::size_t share = total / c;
    std::size_t pos = header;
    for (std::size_t k = 0; k < c; ++k) {
        const bool last = k + 1 == c;
        const std::size_t size = last ? n - pos : detail::le32(src + 7 + 4 * k);
        r.parts.push_back({k * share, {}});
        // Each chunk has its own output and capacity, so matches cannot cross chunks. A total of
        // 10001 in 3 chunks gives 3333, 3333 and 3335.
        const QelStatus st = detail::streams(src + pos, size, share + (last ? total % c : 0), r.parts.back().bytes);
        // A failure does not stop the loop: later chunks are still decoded, and their success
        // never resets the status.
        if (st != qelStatusOk)
            r.status = st;
        else
            r.len += r.parts.back().bytes.size();
        pos += size;
    }
    return r;
}

// True when a decoder's outcome (status, length after the call, destination
// of `cap` bytes) agrees with the reference.
inline bool agrees(const Result& want, QelStatus status, std::size_t len_after, const std::uint8_t* dst,
                   std::size_t cap) {
    if (status != want.status) return false;
    // On failure the length must still equal the capacity passed in.
    if (len_after != (status == qelStatusOk ? want.len : cap)) return false;
    for (const Part& p : want.parts) {
        if (p.offset + p.bytes.size() > cap) return false;
        for (std::size_t i = 0; i < p.bytes.size(); ++i)
            if (dst[p.offset + i] != p.bytes[i]) return false;
    }
    return true;
}

}  // namespace lzoref
