#pragma once

#include <nmmintrin.h>

#include "huff_internal.h"

namespace qel::bzip2 {

// Canonical codes: shorter codes numerically smaller, equal lengths in
// symbol order.
void assign_codes(const std::uint8_t* length, int alphabet, std::uint32_t* code) noexcept;
// Code lengths (at most 17) of one table from its symbol counts, then the
// canonical codes.
void build_code(const std::uint32_t* counts, int alphabet, std::uint8_t* length, std::uint32_t* code) noexcept;
std::uint32_t table_count_for(std::int32_t n) noexcept;
void design_tables(int alphabet, const std::uint32_t* freq, const std::uint16_t* symbols, std::int32_t n,
                   HuffEncodeState* st) noexcept;
void pack_context(MsbWriter& w, HuffEncodeState* st) noexcept;
void encode_symbols(MsbWriter& w, const std::uint16_t* symbols, std::int32_t n, const HuffEncodeState* st) noexcept;

}  // namespace qel::bzip2
