// Internals of the fastest Deflate level: the one-pass coder and its
// statistics pass (single-probe greedy parse), and the generation of
// length-limited code tables and of the dynamic block header they use.
#pragma once

#include <cstdint>

#include "qeldc.h"

namespace qel::deflate::fastest {

inline constexpr std::uint32_t kLitSymbols = 286;
inline constexpr std::uint32_t kDistSymbols = 30;
inline constexpr std::uint32_t kMaxHeaderBytes = 563;

// One call of the parse, after the argument checks. In/out values are plain
// fields; the kernels update them and the entry points write them back.
struct ParseJob {
    const std::uint8_t* src;     // first unconsumed byte
    std::uint32_t remaining;
    std::uint32_t index;         // position of *src
    const std::uint8_t* window;  // end of the history, directly before src
    std::uint32_t win_size;
    std::int32_t* head;
    std::uint32_t hash_size;
    std::int32_t flush;
};

// The caller's bit buffer and destination.
struct BitSink {
    std::uint8_t* dst;  // next byte to write
    std::uint32_t dst_len;
    std::uint32_t dst_index;
    std::uint16_t bit_buf;
    std::uint32_t bit_count;
};

// True when the positions of this call come near 2^31 and the head table
// has to be moved down.
bool needs_rebase(std::uint32_t index, std::uint32_t win_size, std::uint32_t remaining) noexcept;
void rebase_head(ParseJob& job) noexcept;

void gather_stats(ParseJob& job, std::uint32_t* lit_counts, std::uint32_t* dist_counts) noexcept;

// Codes the source. lit_codes null selects the fixed code; header (with
// header_bits) is given only at the start of a stream with caller tables.
void encode(ParseJob& job, BitSink& sink, const std::uint32_t* lit_codes, const std::uint32_t* dist_codes,
            const std::uint8_t* header, std::uint32_t header_bits) noexcept;

// Length-limited Huffman code lengths over n symbols (1 <= n <= 286) by
// raising every weight until the limit holds; false if it still fails after
// the last attempt (the lengths of that attempt are kept).
bool limited_lengths(const std::uint32_t* counts, std::uint32_t n, std::uint32_t limit,
                     std::uint16_t* lengths) noexcept;

// Canonical codes, bit-reversed for transmission, as entries code | length
// << 16; symbols of length 0 get the entry 0.
void canonical_entries(const std::uint16_t* lengths, std::uint32_t n, std::uint32_t* entries) noexcept;

QelStatus gen_huff_tables(const std::uint32_t* lit_counts, const std::uint32_t* dist_counts,
                          std::uint32_t* lit_codes, std::uint32_t* dist_codes) noexcept;

void gen_header(const std::uint32_t* lit_codes, const std::uint32_t* dist_codes, std::uint8_t* out,
                std::uint32_t* bytes, std::uint32_t* bits) noexcept;

}  // namespace qel::deflate::fastest
