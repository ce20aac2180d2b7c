// Code construction for the Deflate encoder: length-limited Huffman code
// lengths from symbol counts, canonical codes in transmission order, the
// fixed code, and the dynamic block header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelfmt::deflate {

inline constexpr int kNumLitLen = 286;
inline constexpr int kNumDist = 30;
inline constexpr int kNumCodeLen = 19;
inline constexpr int kMaxCodeBits = 15;

// Code lengths (0 for unused symbols) of an optimal prefix code over the
// symbols with nonzero counts whose longest code is at most `limit` bits.
// A single used symbol gets length 1. `n` <= 288, `limit` <= 15, and
// 2^limit must be at least the number of used symbols.
void limited_code_lengths(const std::uint32_t* counts, int n, int limit, std::uint8_t* lengths);

// Canonical codes for the lengths, bit-reversed so that writing them least
// significant bit first sends the first code bit first. Each entry: code in
// the low 16 bits, length in the high 16 bits (the library's table layout).
void canonical_codes(const std::uint8_t* lengths, int n, std::uint32_t* entries);

// The fixed code: 288 literal/length and 30 distance entries.
const std::uint32_t* fixed_lit_codes();
const std::uint32_t* fixed_dist_codes();
const std::uint8_t* fixed_lit_lengths();

// A dynamic block header: built from the two sets of lengths, its size known
// before it is written.
struct DynamicHeader {
    int hlit = 257, hdist = 1, hclen = 4;
    std::uint8_t cl_lengths[kNumCodeLen] = {};
    std::uint32_t cl_codes[kNumCodeLen] = {};
    // Run-length coded lengths: symbol (0..18) and its extra-bit value.
    std::uint8_t rle_sym[kNumLitLen + kNumDist] = {};
    std::uint8_t rle_extra[kNumLitLen + kNumDist] = {};
    int rle_count = 0;
    std::uint64_t bits = 0;  // header size after the three block-type bits

    void build(const std::uint8_t* lit_lengths, const std::uint8_t* dist_lengths);
};

}  // namespace qelfmt::deflate
