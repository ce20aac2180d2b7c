// Software prefetch for the long loops of the checksums, non-temporal since
// a checksum reads its data once. It pays on inputs beyond the last-level
// cache, and for the CRC folds also on inputs that fit the L2 cache (up to
// a quarter faster at 64 to 256 KiB). In between it costs: the hint keeps
// the lines out of L2 and so out of the L3 that L2 evictions fill, and the
// next pass over the same buffer comes from memory (a fifth to a third
// slower at 1 to 4 MiB here). Addresses stay inside the caller's buffer: a
// prefetch never faults, but where nothing is mapped it costs a page walk.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qel::checksum {

inline constexpr std::size_t kPrefetchFrom = std::size_t{8} << 20;
inline constexpr std::size_t kPrefetchL2 = std::size_t{512} << 10;
// Far enough ahead to cover memory latency at full speed.
inline constexpr std::size_t kPrefetchAhead = 8192;

// Always inlined: as an ordinary call GCC may judge it free of effects and
// drop it.
[[gnu::always_inline]] inline void prefetch_line(const std::uint8_t* p) noexcept {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA);
}

}  // namespace qel::checksum
