// Helpers of the LZ4 suites: a byte-by-byte model of the block decoding loop
// (the reference the wide decoder is compared with), a generator of random
// blocks with every kind of sequence, and small wrappers of the encoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace lz4test {

using qeltest::Bytes;

struct ModelResult {
    QelStatus status;
    std::int32_t consumed;
    std::int32_t produced;
    Bytes out;  // the bytes produced
};

// Decoding loop over positions of `buf`: output from `index`, capacity `cap`;
// positions below dict.size() read the dictionary (external mode, ext=true),
// otherwise matches may not reach before `lowest`.
inline ModelResult model_core(const std::uint8_t* src, std::int32_t len, Bytes buf, std::int64_t index,
                              std::int64_t cap, const Bytes& dict, bool ext, std::int64_t lowest) {
    std::int64_t ip = 0;
    const std::int64_t iend = len;
    std::int64_t op = index;
    const std::int64_t oend = index + cap;
    if (static_cast<std::int64_t>(buf.size()) < oend) buf.resize(static_cast<std::size_t>(oend));
    const QelStatus deflt = len == 1 ? qelStatusSrcSizeShort : qelStatusOk;
    auto rep = [&](QelStatus st) {
        return ModelResult{st, static_cast<std::int32_t>(ip), static_cast<std::int32_t>(op - index),
                           Bytes(buf.begin() + index, buf.begin() + op)};
    };
    const auto dlen = static_cast<std::int64_t>(dict.size());
    auto rd = [&](std::int64_t q) { return q < dlen ? dict[static_cast<std::size_t>(q)] : buf[static_cast<std::size_t>(q)]; };
    for (;;) {
        if (ip + 1 >= iend) return rep(deflt);
        const unsigned tok = src[ip++];
        std::int64_t l = tok >> 4;
        if (l == 15)
            while (ip < iend) {
                const unsigned b = src[ip++];
                l += b;
                if (b != 255) break;
            }
        if (op + l > oend) {
            while (op < oend && ip < iend) buf[op++] = src[ip++];
            return rep(qelStatusDstSizeShort);
        }
        const std::int64_t e = ip + l;
        if (e != iend && (e + 8 > iend || (ext && op + l + 12 > oend))) {
            while (ip < e && ip < iend) buf[op++] = src[ip++];
            return rep(qelStatusSrcSizeShort);
        }
        for (std::int64_t k = 0; k < l; ++k) buf[op++] = src[ip++];
        if (ip == iend || op == oend)
            return rep(op == oend && iend - ip > 1 ? qelStatusDstSizeShort : deflt);
        const std::int64_t d = src[ip] | (src[ip + 1] << 8);
        ip += 2;
        if (d == 0 || op - d < lowest) return ModelResult{qelStatusError, 0, 0, {}};
        std::int64_t L = tok & 15;
        if (L == 15) {
            bool ended = false;
            while (ip < iend) {
                const unsigned b = src[ip++];
                L += b;
                if (b != 255) {
                    ended = true;
                    break;
                }
            }
            if (!ended) return rep(qelStatusSrcSizeShort);
        }
        L += 4;
        if (L > 2147483647) return ModelResult{qelStatusSizeError, 0, 0, {}};
        const bool partial = op + L > oend;
        const std::int64_t stop = partial ? oend : op + L;
        while (op < stop) {
            buf[static_cast<std::size_t>(op)] = rd(op - d);
            ++op;
        }
        if (partial) return rep(qelStatusDstSizeShort);
    }
}

inline ModelResult model_decode(const std::uint8_t* src, std::int32_t len, std::int32_t cap, std::int32_t history) {
    return model_core(src, len, Bytes(static_cast<std::size_t>(history + cap)), history, cap, {}, false, 0);
}

inline ModelResult model_decode_ext(const std::uint8_t* src, std::int32_t len, const Bytes& buf, std::int32_t index,
                                    std::int32_t cap, const Bytes& dict) {
    // Without a dictionary the call decodes in plain mode, from the index on.
    if (dict.empty()) return model_core(src, len, buf, index, cap, dict, false, index);
    return model_core(src, len, buf, index, cap, dict, true, 0);
}

inline void put_length(Bytes& b, std::int64_t v) {
    v -= 15;
    while (v >= 255) {
        b.push_back(255);
        v -= 255;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}

// A block of nseq sequences and a final run. Offsets stay within the output
// so far plus `reach` bytes, except (wild) about one sequence in 40 gets an
// offset of 0 or one reaching too far.
inline Bytes random_block(qeltest::Rng& rng, std::uint32_t nseq, bool wild, std::int64_t reach = 0) {
    Bytes b;
    std::int64_t produced = 0;
    for (std::uint32_t s = 0; s < nseq; ++s) {
        const std::uint32_t kind = rng.below(10);
        std::int64_t l = kind < 6 ? rng.below(15) : kind < 9 ? 15 + rng.below(40) : 15 + rng.below(700);
        const std::uint32_t mk = rng.below(10);
        std::int64_t L = mk < 6 ? 4 + rng.below(15) : mk < 9 ? 19 + rng.below(60) : 19 + rng.below(1500);
        if (s == 0 && reach == 0 && l == 0) l = 1;
        const std::int64_t avail = produced + l + reach;
        std::int64_t d;
        const std::uint32_t ok = rng.below(40);
        if (wild && ok == 0)
            d = 0;
        else if (wild && ok == 1)
            d = avail + 1 + rng.below(4);
        else if (rng.below(2) == 0)
            d = 1 + rng.below(static_cast<std::uint32_t>(avail < 20 ? avail : 20));
        else
            d = 1 + rng.below(static_cast<std::uint32_t>(avail < 65535 ? avail : 65535));
        if (d > 65535) d = 65535;
        b.push_back(static_cast<std::uint8_t>(((l < 15 ? l : 15) << 4) | (L - 4 < 15 ? L - 4 : 15)));
        if (l >= 15) put_length(b, l);
        for (std::int64_t k = 0; k < l; ++k) b.push_back(static_cast<std::uint8_t>(rng.below(3) + 'a'));
        b.push_back(static_cast<std::uint8_t>(d));
        b.push_back(static_cast<std::uint8_t>(d >> 8));
        if (L - 4 >= 15) put_length(b, L - 4);
        produced += l + L;
    }
    const std::int64_t r = rng.below(4) == 0 ? rng.below(5) : 5 + rng.below(30);
    b.push_back(static_cast<std::uint8_t>((r < 15 ? r : 15) << 4));
    if (r >= 15) put_length(b, r);
    for (std::int64_t k = 0; k < r; ++k) b.push_back(static_cast<std::uint8_t>('A' + rng.below(26)));
    return b;
}

// Destination room the default encoder needs for n bytes.
inline std::size_t bound(std::size_t n) { return 1 + n + (n + 240) / 255; }

// The default (accel 1) or accelerated encoder into a destination of exactly
// the documented room, checking that nothing past the block is written.
inline Bytes encode_fast(const Bytes& src, std::int32_t accel) {
    Bytes out(bound(src.size()), 0xEE);
    std::vector<std::uint8_t> table(16384);
    std::int32_t len = 0;
    const QelStatus st =
        accel == 1 ? qelsEncodeLZ4_8u(src.data(), static_cast<std::int32_t>(src.size()), out.data(), &len, table.data())
                   : qelsEncodeLZ4Fast_8u(src.data(), static_cast<std::int32_t>(src.size()), out.data(), &len,
                                          table.data(), accel);
    if (st != qelStatusOk) return {};
    for (std::size_t k = static_cast<std::size_t>(len); k < out.size(); ++k)
        if (out[k] != 0xEE) {
            ADD_FAILURE() << "byte " << k << " written past a block of " << len;
            break;
        }
    out.resize(static_cast<std::size_t>(len));
    return out;
}

inline Bytes encode(const Bytes& src) { return encode_fast(src, 1); }

struct Seq {
    std::int64_t start;  // output position of the match
    std::int64_t literals;
    std::uint32_t offset;
    std::int64_t length;
};

// The matches of a well-formed block, and its decoded size in *size.
inline std::vector<Seq> parse_block(const Bytes& b, std::int64_t* size = nullptr) {
    std::vector<Seq> seqs;
    std::size_t ip = 0;
    std::int64_t op = 0;
    while (ip < b.size()) {
        const unsigned tok = b[ip++];
        std::int64_t l = tok >> 4;
        if (l == 15)
            for (unsigned v = 255; v == 255 && ip < b.size();) l += (v = b[ip++]);
        ip += static_cast<std::size_t>(l);
        op += l;
        if (ip >= b.size()) break;
        const std::uint32_t d = b[ip] | (b[ip + 1] << 8);
        ip += 2;
        std::int64_t L = tok & 15;
        if (L == 15)
            for (unsigned v = 255; v == 255 && ip < b.size();) L += (v = b[ip++]);
        L += 4;
        seqs.push_back(Seq{op, l, d, L});
        op += L;
    }
    if (size) *size = op;
    return seqs;
}

// The end rules every block of our encoders keeps: at least 5 final
// literals and no match starting within the last 12 bytes, offsets >= 1.
inline void expect_block_rules(const Bytes& b, std::size_t n) {
    std::int64_t size = 0;
    const auto seqs = parse_block(b, &size);
    EXPECT_EQ(size, static_cast<std::int64_t>(n));
    if (seqs.empty()) return;
    const Seq& last = seqs.back();
    EXPECT_LE(last.start + 12, size) << "last match too close to the end";
    EXPECT_GE(size - (last.start + last.length), 5) << "fewer than 5 final literals";
    for (const auto& q : seqs) {
        ASSERT_GE(q.offset, 1u);
        ASSERT_LE(q.offset, 65535u);
    }
}

}  // namespace lz4test
