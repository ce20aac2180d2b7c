// Kernels of the bzip2 block stages (run-length, transform, move-to-front,
// zero-run). Arguments are checked by the entry points in api_stages.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeldc.h"

namespace qel::bzip2 {

// ---- run-length stage ----
struct RleEncodeResult {
    std::int32_t taken;
    std::int32_t written;
    QelStatus status;
};
RleEncodeResult rle_encode(const std::uint8_t* src, std::int32_t src_len, std::uint8_t* dst, std::int32_t cap,
                           QelRleEncodeState& st) noexcept;

struct RleDecodeResult {
    std::int32_t consumed;
    std::int32_t produced;
    QelStatus status;
};
RleDecodeResult rle_decode(const std::uint8_t* src, std::int32_t src_len, std::uint8_t* dst, std::int32_t room,
                           QelRleDecodeState& st) noexcept;

std::int32_t dictionary_size(const std::uint8_t* in_use) noexcept;
void reduce_dictionary(const std::uint8_t* in_use, std::uint8_t* buf, std::int32_t len) noexcept;
void expand_dictionary(const std::uint8_t* in_use, std::uint8_t* buf, std::int32_t len) noexcept;

// ---- Burrows-Wheeler transform ----
// Work buffer sizes; 64-bit so that the callers can tell when they overflow
// the 32-bit interface.
constexpr std::uint64_t bwt_induced_size(std::uint64_t n) { return 6 * n + 524484; }
constexpr std::uint64_t bwt_doubling_size(std::uint64_t n) { return 18 * n + 80; }
constexpr std::uint64_t bwt_inverse_size(std::uint64_t n) { return 4 * n + 1024; }

// limited: with the work limit; limited_early: the same where the fallback
// follows, which may also give up before the limit is reached; unlimited:
// without; prefix: B* rotations ordered on their first kPrefixDepth bytes
// only, giving an array sorted on that many bytes (the start of prefix
// doubling).
enum class SortMode { limited, limited_early, unlimited, prefix };
constexpr std::uint32_t kPrefixDepth = 32;

// Blocks below this size are sorted directly.
constexpr std::uint32_t kSmallBlock = 100;

// n < kSmallBlock; needs no work buffer.
void bwt_small(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index) noexcept;

// Two-stage induced sort; buf holds bwt_induced_size(n) bytes. In limited
// mode returns false (dst and index untouched) when the comparison work
// exceeds the limit for n; limited_early also returns false when it gives up
// early. sa_out, when given, receives where in buf the
// rotation array was left (not for a block of one repeated byte).
bool bwt_induced(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index,
                 std::uint8_t* buf, SortMode mode, std::uint32_t** sa_out = nullptr) noexcept;

// After bwt_induced in limited mode returned false for this block and buf:
// orders the rotations on their first kPrefixDepth bytes as the prefix mode
// does, keeping the buckets the limited sort finished. dst is scratch.
// Returns the rotation array inside buf.
std::uint32_t* bwt_induced_resume(std::uint8_t* dst, std::uint32_t n, std::uint8_t* buf) noexcept;

// After bwt_induced in limited mode returned false for this block (not a
// power of a shorter one) and buf of `size` bytes: completes the B* order by
// doubling on the B* rotations alone and induces the rest, writing dst and
// *index. Returns false, changing nothing, when buf has too little room.
bool bwt_induced_finish(std::uint8_t* dst, std::uint32_t n, std::uint32_t* index, std::uint8_t* buf,
                        std::size_t size) noexcept;

// Prefix doubling; buf holds bwt_doubling_size(n) bytes. may_induce: buf
// also holds bwt_induced_size(n) bytes and the state bwt_induced in limited
// mode left when it returned false for this block (then the induced sort
// gives the initial order, and sorts the period of a periodic block).
void bwt_doubling(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t* index,
                  std::uint8_t* buf, bool may_induce) noexcept;

// buf holds bwt_inverse_size(n) bytes; index < n.
void bwt_inverse(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, std::uint32_t index,
                 std::uint8_t* buf) noexcept;

// ---- move-to-front and zero-run ----
void mtf_forward(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* rank) noexcept;
void mtf_inverse(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* list) noexcept;

struct ZeroRunResult {
    std::int32_t consumed;
    std::int32_t written;
};
ZeroRunResult zero_run_encode(const std::uint8_t* src, std::int32_t src_len, std::uint16_t* dst, std::int32_t cap,
                              std::uint32_t* freq) noexcept;
ZeroRunResult zero_run_decode(const std::uint16_t* src, std::int32_t src_len, std::uint8_t* dst,
                              std::int32_t cap) noexcept;

}  // namespace qel::bzip2
