// Drivers for the fastest-level primitives shared by the test files: coding
// a buffer in a chosen series of calls, finishing a raw Deflate stream, and
// decoding it with the peers.
#pragma once

#include <cstdint>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace fastest_test {

using qeltest::Bytes;

struct Tables {
    std::uint32_t lit[286] = {};
    std::uint32_t dist[30] = {};
    std::uint8_t header[600] = {};
    std::uint32_t header_bytes = 0, header_bits = 0;
};

struct Coded {
    Bytes bytes;
    std::uint16_t bit_buf = 0;
    std::uint32_t bit_count = 0;
    std::uint32_t consumed = 0;
    std::uint32_t index = 0;
    std::vector<std::int32_t> head;
    bool ok = true;
};

struct CodeSetup {
    const Tables* tables = nullptr;  // null: the fixed code
    std::uint32_t win_size = 32768;
    std::uint32_t hash_size = 65536;
    std::uint16_t bit_buf = 0;       // pending bits before the first call
    std::uint32_t bit_count = 0;
    std::uint32_t room = 0;          // room per call; 0: plenty
    std::uint32_t first_room = 0;    // room of the first call, if not 0
    int final_flush = 2;
};

// The coder's bytes followed by its pending bits (size_bits() of them in all).
inline Bytes with_pending(const Coded& c) {
    Bytes b = c.bytes;
    for (std::uint32_t i = 0; i < c.bit_count; i += 8) b.push_back(static_cast<std::uint8_t>(c.bit_buf >> i));
    return b;
}
inline std::size_t size_bits(const Coded& c) { return c.bytes.size() * 8 + c.bit_count; }

// The 288 + 30 entries of the fixed code.
void fixed_tables(std::uint32_t* lit288, std::uint32_t* dist30);

// Statistics over the sample, tables and header from them.
Tables tables_from(const Bytes& sample);

// Codes data in calls whose sources end at the cut points (each call gets
// all unconsumed bytes up to its cut, copied into a buffer of exactly that
// size, with a destination of exactly the room); the call at the last cut
// (data.size() is appended if missing) uses setup.final_flush. With a
// limited room a call is repeated until it stops making progress.
Coded code_calls(const Bytes& data, std::vector<std::size_t> cuts, const CodeSetup& setup);

// A raw Deflate stream from one final block coded with setup's tables: the
// three block bits, the coder's output, end-of-block, padding.
Bytes raw_stream(const Bytes& data, const std::vector<std::size_t>& cuts, CodeSetup setup);

// zlib's inflate over a whole stream; window_bits as inflateInit2 takes
// them (-15 raw, 15 zlib, 31 gzip).
bool zlib_inflate(const Bytes& stream, Bytes& out, int window_bits);
inline bool zlib_inflate_raw(const Bytes& stream, Bytes& out) { return zlib_inflate(stream, out, -15); }
bool libdeflate_inflate_raw(const Bytes& stream, std::size_t size, Bytes& out);

// Random cut points inside [0, size).
std::vector<std::size_t> random_cuts(std::size_t size, std::size_t count, std::uint64_t seed);

}  // namespace fastest_test
