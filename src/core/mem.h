// Unaligned little-endian loads and stores; memcpy keeps them free of
// aliasing and alignment undefined behaviour and compiles to single moves.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::core {

inline std::uint16_t load_le16(const void* p) noexcept { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
inline std::uint32_t load_le32(const void* p) noexcept { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
inline std::uint64_t load_le64(const void* p) noexcept { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void store_le16(void* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void store_le32(void* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_le64(void* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline std::uint32_t load_be32(const void* p) noexcept { return __builtin_bswap32(load_le32(p)); }
inline std::uint64_t load_be64(const void* p) noexcept { return __builtin_bswap64(load_le64(p)); }
inline void store_be32(void* p, std::uint32_t v) noexcept { store_le32(p, __builtin_bswap32(v)); }
inline void store_be64(void* p, std::uint64_t v) noexcept { store_le64(p, __builtin_bswap64(v)); }

}  // namespace qel::core
