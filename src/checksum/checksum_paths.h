// Every path of every checksum, for the dispatch in api.cpp and for the
// tests, which call each path directly and compare them. The CRC paths take
// and return the raw register (no complements), the Adler-32 paths the
// packed (s2 << 16 | s1) value; all give identical results for every input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::checksum {

std::uint32_t adler32_scalar(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t adler32_sse(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept;

// CRC-32 (reflected 0xEDB88320).
std::uint32_t crc32_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t crc32_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;

// bzip2 CRC (MSB-first 0x04C11DB7); the register in its natural order.
std::uint32_t crc32_bz2_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t crc32_bz2_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;

// CRC-32C (reflected 0x82F63B78).
std::uint32_t crc32c_table(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t crc32c_sse42(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;
std::uint32_t crc32c_pclmul(std::uint32_t reg, const std::uint8_t* p, std::size_t n) noexcept;

}  // namespace qel::checksum
