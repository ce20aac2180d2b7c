// Software prefetch for the long loops of the checksums. It pays only on
// inputs beyond the last-level cache: on smaller ones the data is usually
// cached already, and the non-temporal hint then pushes it out early, so
// that the next pass over the same buffer comes from memory (a third
// slower at 1 to 4 MiB here). Addresses stay inside the caller's buffer: a
// prefetch never faults, but where nothing is mapped it costs a page walk.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qel::checksum {

inline constexpr std::size_t kPrefetchFrom = std::size_t{8} << 20;
// Far enough ahead to cover memory latency at full speed.
inline constexpr std::size_t kPrefetchAhead = 8192;

// Non-temporal, since a checksum reads its data once. Always inlined: as an
// ordinary call GCC may judge it free of effects and drop it.
[[gnu::always_inline]] inline void prefetch_line(const std::uint8_t* p) noexcept {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA);
}

}  // namespace qel::checksum
