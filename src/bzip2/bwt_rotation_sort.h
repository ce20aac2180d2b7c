// Comparison sort of rotations that share a known prefix: multikey
// quicksort down to a depth, then a Shell sort on whole rotations. Used for
// small blocks and for the B* rotations of the induced sort.
#pragma once

#include <cstdint>

namespace qel::bzip2 {

struct RotationText {
    const std::uint8_t* t;  // the block, readable at [0, len)
    std::uint32_t n;        // rotation length; t[i] == t[i - n] for n <= i < len
    std::size_t len;        // at least 2n
};

// Sorts sa[0..count) whose rotations agree on their first `depth` bytes.
// limited: partition only ranges of 12+ below depth 14 (else Shell sort).
// budget: when non-null, every Shell sort comparison subtracts the bytes it
// found equal; returns false as soon as it drops below zero.
// stop: order the rotations on their first `stop` bytes only (equal prefixes
// then stand together in no particular order).
bool sort_rotations(const RotationText& text, std::uint32_t* sa, std::uint32_t count, std::uint32_t depth,
                    bool limited, std::int64_t* budget, std::uint32_t stop = 0xFFFFFFFFu) noexcept;

// Orders sa[0..count) on the first `stop` bytes of the rotations only
// (equal prefixes then stand together in no particular order); the
// rotations agree on their first `depth` bytes, and stop + 8 <= text.len - n.
// keys: when non-null, scratch for count entries (which makes it faster).
void sort_rotation_prefixes(const RotationText& text, std::uint32_t* sa, std::uint32_t count, std::uint32_t depth,
                            std::uint32_t stop, std::uint64_t* keys = nullptr) noexcept;

}  // namespace qel::bzip2
