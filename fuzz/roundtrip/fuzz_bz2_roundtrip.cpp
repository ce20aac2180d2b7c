// Whole .bz2 round trips of arbitrary data at a block size from the input:
// every encoder stage (run-length, transform, move-to-front, zero-run,
// Huffman tables and coding) and every decoder stage.
#include <cstdint>
#include <string>
#include <vector>

#include "bz2/bz2_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int level = 1 + data[0] % 2;
    std::vector<std::uint8_t> src(data + 1, data + size);
    // Stretch short inputs into runs so the run-length and zero-run stages see long runs too.
    if (!src.empty() && (data[0] & 0x80)) {
        std::vector<std::uint8_t> runs;
        for (std::uint8_t b : src) runs.insert(runs.end(), 1 + (b & 0x3F), b);
        src.swap(runs);
    }
    const std::vector<std::uint8_t> z = qelfmt::bz2::compress(src.data(), src.size(), level);
    if (z.empty()) __builtin_trap();
    std::vector<std::uint8_t> out;
    std::string err;
    if (!qelfmt::bz2::decompress(z.data(), z.size(), out, &err) || out != src) __builtin_trap();
    return 0;
}
