// A small, slow decoder for Huffman-coded Deflate block data under any pair of
// code tables (4-byte entries: bit-reversed code | length << 16, lengths up
// to 16, which no real inflater accepts). It rebuilds the bytes and counts
// the symbols, so tests can check the coder's bits beyond what zlib reads.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "deflate/deflate_codes.h"

namespace fastest_test {

struct BitReader {
    const std::uint8_t* p;
    std::size_t size_bits;
    std::size_t pos = 0;
    bool bit(bool& ok) {
        if (pos >= size_bits) { ok = false; return false; }
        const bool b = (p[pos >> 3] >> (pos & 7)) & 1;
        ++pos;
        return b;
    }
    std::uint32_t bits(unsigned n, bool& ok) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{bit(ok)} << i;
        return v;
    }
};

class Code {
public:
    Code(const std::uint32_t* entries, unsigned n) {
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = entries[s] >> 16;
            if (len != 0) map_[key(len, entries[s] & 0xFFFF)] = static_cast<int>(s);
        }
    }
    // Returns the symbol, -1 on an invalid code or the end of the bits.
    int read(BitReader& br) const {
        std::uint32_t v = 0;
        bool ok = true;
        for (unsigned len = 1; len <= 16; ++len) {
            v |= std::uint32_t{br.bit(ok)} << (len - 1);
            if (!ok) return -1;
            auto it = map_.find(key(len, v));
            if (it != map_.end()) return it->second;
        }
        return -1;
    }

private:
    static std::uint32_t key(unsigned len, std::uint32_t code) { return (len << 16) | code; }
    std::unordered_map<std::uint32_t, int> map_;
};

struct Decoded {
    bool ok = false;
    std::vector<std::uint8_t> out;  // history (if any) followed by the decoded bytes
    std::uint32_t lit_counts[286] = {};
    std::uint32_t dist_counts[30] = {};
    std::size_t end_bit = 0;
};

// Decodes symbols from bit `start` until `want` bytes were produced (the
// coder writes no end-of-block code) or, with stop_at_eob, until symbol 256.
inline Decoded decode_symbols(const std::uint8_t* data, std::size_t size_bits, std::size_t start,
                              const std::uint32_t* lit, const std::uint32_t* dist, std::size_t want,
                              const std::vector<std::uint8_t>& history = {}, bool stop_at_eob = false) {
    using namespace qel::deflate;
    Decoded d;
    d.out = history;
    const std::size_t base = history.size();
    Code lc(lit, 286), dc(dist, 30);
    BitReader br{data, size_bits, start};
    bool ok = true;
    while (stop_at_eob || d.out.size() - base < want) {
        const int s = lc.read(br);
        if (s < 0 || s > 285) return d;
        if (s == 256) {
            if (stop_at_eob) break;
            return d;
        }
        ++d.lit_counts[s];
        if (s < 256) {
            d.out.push_back(static_cast<std::uint8_t>(s));
            continue;
        }
        const unsigned c = static_cast<unsigned>(s - 257);
        const unsigned len = kLengthBase[c] + br.bits(kLengthExtra[c], ok);
        const int k = dc.read(br);
        if (!ok || k < 0 || k > 29) return d;
        ++d.dist_counts[k];
        const unsigned dist = kDistBase[k] + br.bits(kDistExtra[k], ok);
        if (!ok || dist > d.out.size()) return d;
        for (unsigned i = 0; i < len; ++i) d.out.push_back(d.out[d.out.size() - dist]);
    }
    d.ok = stop_at_eob || d.out.size() - base == want;
    d.end_bit = br.pos;
    return d;
}

}  // namespace fastest_test
