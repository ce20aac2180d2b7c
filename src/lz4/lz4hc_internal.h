// High-compression LZ4 encoding: hash chains over stream positions and a
// lazy parse that looks for overlapping longer matches before it commits.
#pragma once

#include <cstdint>

#include "qeldc.h"

namespace qel::lz4::hc {

inline constexpr std::int32_t kHashEntries = 32768;
inline constexpr std::int32_t kChainEntries = 65536;
inline constexpr std::int64_t kMaxDistance = 65534;

// Maps the caller's level: 0 and above 9 mean 9, below 1 means 1.
constexpr std::int32_t map_level(std::int32_t level) noexcept {
    return level == 0 || level > 9 ? 9 : level < 1 ? 1 : level;
}

struct Job {
    const std::uint8_t* src;   // the block
    std::int64_t index;        // its stream position
    std::int64_t n;            // its length, >= 1
    std::uint8_t* dst;
    std::int64_t capacity;     // may be <= 0: then nothing fits
    std::uint32_t* hash;
    std::uint32_t* chain;
    std::int32_t level;        // already mapped, 1..9
    std::int64_t limit;        // lowest candidate position (0: none beyond position 1)
    // External dictionary (dict non-null): its bytes are stream positions
    // [dict_end - dict_len, dict_end).
    const std::uint8_t* dict;
    std::int64_t dict_len;
    std::int64_t dict_end;
};

struct Result {
    bool complete;
    std::int32_t covered;  // block bytes covered by what was written
    std::int32_t written;
};

// Prefix mode: stream position q lies at src - index + q.
Result encode_prefix(const Job& job) noexcept;
// External dictionary mode.
Result encode_ext(const Job& job) noexcept;

}  // namespace qel::lz4::hc
