// bzip2 Huffman stage: the state layouts and the most-significant-bit-first
// accumulator that the coder, the description writer and the caller share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeldc.h"

namespace qel::bzip2 {

inline constexpr int kMaxTables = 6;
inline constexpr int kMaxAlphabet = 258;
inline constexpr int kGroupSize = 50;
inline constexpr int kMaxEncodeLength = 17;
inline constexpr int kMaxDecodeLength = 20;

// Packed to 4 bytes so that the fixed part is exactly the 7780 bytes the size
// query accounts for; the selectors follow it.
#pragma pack(push, 4)
struct HuffEncodeState {
    std::uint32_t alphabet_size;
    std::uint32_t selector_count;
    std::uint32_t table_count;
    std::uint32_t reserved;
    std::uint32_t* codes;
    std::uint8_t* lengths;
    std::uint8_t* selectors;  // selector_count table indexes, then the same list move-to-front coded
    std::uint32_t code[kMaxTables * kMaxAlphabet];
    std::uint8_t length[kMaxTables * kMaxAlphabet];
};
#pragma pack(pop)
inline constexpr std::size_t kEncodeFixedSize = 7780;
static_assert(sizeof(HuffEncodeState) == kEncodeFixedSize);

// One table's decoding structure. limit[l] is the first code of the next
// length after all codes of at most l bits, left-aligned in 32 bits and kept
// in 64 bits so that a full code space (2^32) compares above every
// accumulator value, the all-ones one included.
struct HuffDecodeTable {
    std::uint64_t limit[kMaxDecodeLength + 1];
    std::uint16_t lookup[256];  // (symbol << 5) | length for codes of up to 8 bits
    std::uint16_t long_symbols[kMaxAlphabet];
    std::uint16_t long_base[kMaxDecodeLength + 1];
    std::uint8_t longest;
};

struct HuffDecodeState {
    std::uint32_t phase;          // 0 before the counts, 1 selectors, 2 code lengths
    std::uint32_t table_count;
    std::uint32_t current_table;
    std::uint32_t selector_count;
    std::uint32_t selector_index; // next selector to read; while decoding, the current group
    std::uint32_t alphabet_size;
    std::uint32_t current_symbol;
    std::uint32_t group_position;
    std::int32_t current_length;
    std::int32_t step_direction;  // 0 no step yet in this symbol, +1 or -1
    std::uint32_t selector_capacity;
    std::uint32_t magic;
    std::uint8_t lengths[kMaxAlphabet];
    std::uint32_t length_counts[kMaxDecodeLength + 1];
    HuffDecodeTable tables[kMaxTables];
};

// The reported state size is this fixed part plus one byte per selector; the
// selectors start right after the structure, and the room between the
// structure and the reported fixed size holds extra selectors.
inline constexpr std::size_t kDecodeReportedFixed = 9364;
inline constexpr std::size_t kDecodeSelectorOffset = (sizeof(HuffDecodeState) + 15) & ~std::size_t{15};
static_assert(kDecodeSelectorOffset < kDecodeReportedFixed);
// A state sized for blocks of 900000 symbols, the largest bzip2 block, holds
// this many selectors; the plain initialiser assumes at least that room.
inline constexpr std::uint32_t kDefaultSelectorCapacity =
    static_cast<std::uint32_t>(kDecodeReportedFixed - kDecodeSelectorOffset) + (900000 + 49) / 50;
inline constexpr std::uint32_t kDecodeMagic = 0x42324844u;

inline std::uint8_t* decode_selectors(HuffDecodeState* s) noexcept {
    return reinterpret_cast<std::uint8_t*>(s) + kDecodeSelectorOffset;
}

// MSB-first writer over the caller's accumulator. Before each field, whole
// pending bytes go out while room is left; a field is then or-ed in below the
// pending bits. With no room the count may pass 32: those bits are lost and
// the caller learns it from the final count.
struct MsbWriter {
    std::uint32_t acc;
    std::int32_t count;
    std::uint8_t* dst;
    std::int32_t capacity;
    std::int32_t written;

    void flush_bytes() noexcept {
        while (count >= 8 && written < capacity) {
            dst[written++] = static_cast<std::uint8_t>(acc >> 24);
            acc <<= 8;
            count -= 8;
        }
    }
    void put(std::uint32_t value, int bits) noexcept {
        if (count >= 8) flush_bytes();
        count += bits;
        const int shift = 32 - count;
        if (shift >= 0) acc |= value << shift;
        else if (shift > -32) acc |= value >> -shift;
    }
};

}  // namespace qel::bzip2
