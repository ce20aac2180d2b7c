// Inflate internals shared by the table builder and the decoder: the layout
// of the code-table area of QelInflateTable and the kernel entry points.
#pragma once

#include <cstdint>

#include "qeldc.h"

namespace qel::deflate::inflate {

// Two-level layout (kinds 0 and 1): 10-bit primary tables followed by the
// secondary blocks of codes longer than 10 bits.
inline constexpr unsigned kPrimaryBits = 10;
inline constexpr unsigned kPrimarySize = 1u << kPrimaryBits;
inline constexpr unsigned kLitSecondary = 512;
inline constexpr unsigned kDistSecondary = 256;
inline constexpr unsigned kLitEntries = kPrimarySize + kLitSecondary;    // 1536
inline constexpr unsigned kDistEntries = kPrimarySize + kDistSecondary;  // 1280
inline constexpr unsigned kLitSymOff = 0;
inline constexpr unsigned kLitInfoOff = kLitSymOff + kLitEntries;        // 1536
inline constexpr unsigned kDistValOff = kLitInfoOff + kLitEntries;       // 3072, 16-bit values
inline constexpr unsigned kDistInfoOff = kDistValOff + 2 * kDistEntries; // 5632
inline constexpr unsigned kKind1Size = kDistInfoOff + kDistEntries;      // 6912

// Literal/length classes (info bits 4..7).
inline constexpr unsigned kClassLiteral = 0x0;
inline constexpr unsigned kClassEnd1 = 0x6;     // end of block, two-level tables
inline constexpr unsigned kClassInvalid = 0x7;  // no valid symbol reaches the entry
inline constexpr unsigned kClassLength = 0x8;   // + extra bits still to read
inline constexpr unsigned kClassEnd2 = 0xF;     // end of block, single-level tables

// Distance info bytes of 0xE0 and above are invalid (no code has 14 extra
// bits); unreached entries and the fixed code's codes 30 and 31 use these.
inline constexpr std::uint8_t kDistInvalid = 0xF0;
inline constexpr std::uint8_t kDistFirstInvalid = 0xE0;

// Single-level layout (kind 2).
inline constexpr unsigned kMaxLitBits2 = 11;
inline constexpr unsigned kMaxDistBits2 = 10;
inline constexpr unsigned kDist2InfoSlots = 1024;

// The built-in kind-1 table of the fixed code (kind 0).
const std::uint8_t* fixed_table() noexcept;

QelStatus build_tables(const std::uint16_t* lens, std::uint32_t nlit, std::uint32_t ndist,
                       QelInflateTable& tbl) noexcept;

// Arguments of one decoder call, already checked; written back by the caller.
struct InflateIo {
    const std::uint8_t* src;
    std::int32_t src_len;
    std::uint32_t code;
    std::uint32_t bits;
    std::uint32_t win_idx;
    std::uint8_t* dst;
    std::int32_t dst_len;
    std::uint32_t dst_idx;
    std::int32_t mode;
};

// Which tables the fast loop reads: a packed copy of the caller's tables,
// built on the call's stack when the call is long enough to repay it, or
// always the caller's own (for tests, which compare the two).
enum class FastTables { kAuto, kCallerOnly };

// Decodes until end of block, end of source or end of room. On success
// io.mode holds the mode to return; on error io.mode is left as it came.
// inflate_block picks the BMI2 build of the loop when the processor has it;
// both builds give the same results.
QelStatus inflate_block(InflateIo& io, QelInflateTable& tbl) noexcept;
QelStatus inflate_block_portable(InflateIo& io, QelInflateTable& tbl, FastTables which = FastTables::kAuto) noexcept;
// needs AVX2 and BMI2
QelStatus inflate_block_bmi2(InflateIo& io, QelInflateTable& tbl, FastTables which = FastTables::kAuto) noexcept;

}  // namespace qel::deflate::inflate
