// Helpers of the inflate suites: peer encoders and a bit writer for
// hand-made Deflate data.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/deflate_codes.h"
#include "test_util.h"

namespace inflatetest {

using qeltest::Bytes;

// zlib's deflate with the given level, strategy and window bits (negative:
// raw Deflate, 8..15: zlib, 16 + n: gzip).
Bytes zlib_compress(const Bytes& data, int level, int strategy = 0, int window_bits = 15, int mem_level = 8);
Bytes libdeflate_compress(const Bytes& data, int level, int format);  // 0 raw, 1 zlib, 2 gzip
Bytes isal_compress(const Bytes& data, int level, int format);        // 0 raw, 1 zlib, 2 gzip

// A complete code of n code lengths whose longest code has exactly max_len
// bits (n from max_len + 1 to 2^max_len), spread over the symbols by seed
// (seed 0: shortest codes first).
std::vector<std::uint16_t> complete_lengths(unsigned n, unsigned max_len, std::uint32_t seed = 0);

// Deflate bit order: least significant bit first.
struct BitWriter {
    Bytes out;
    std::uint64_t acc = 0;
    unsigned n = 0;
    void put(std::uint32_t v, unsigned bits);
    // Huffman codes go most significant bit first.
    void put_code(std::uint32_t code, unsigned len);
    Bytes finish();
};

// Canonical Huffman codes of a length set, as a block would send them.
inline std::vector<std::uint32_t> canonical(const std::vector<std::uint16_t>& lens) {
    unsigned count[16] = {};
    for (auto l : lens) ++count[l];
    count[0] = 0;
    std::uint32_t next[17] = {};
    for (unsigned l = 1; l < 16; ++l) next[l + 1] = 2 * (next[l] + count[l]);
    std::vector<std::uint32_t> codes(lens.size());
    for (std::size_t s = 0; s < lens.size(); ++s)
        if (lens[s]) codes[s] = next[lens[s]]++;
    return codes;
}

using qel::deflate::kDistBase;
using qel::deflate::kDistExtra;
inline constexpr const auto& kLenBase = qel::deflate::kLengthBase;
inline constexpr const auto& kLenExtra = qel::deflate::kLengthExtra;

}  // namespace inflatetest
