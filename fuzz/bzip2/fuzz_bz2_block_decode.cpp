// The block decoder on arbitrary symbols, in-use tables, indexes and
// capacities.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

// The first 32 bytes act as a bitmap of used byte values, the next six give dictionary size,
// capacity and primary index, and the rest becomes symbols for one decode call. Rejected input is
// a normal end; only a success that reports more bytes than the capacity traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 40) return 0;
    std::uint8_t in_use[256] = {};
    std::uint32_t dict = 0;
    for (int i = 0; i < 256; ++i)
        if (data[i / 8] & (1 << (i % 8))) {
            in_use[i] = 1;
            ++dict;
        }
    if (data[32] & 1) dict = data[33];  // sometimes a mismatching size
    const std::uint32_t capacity = 1 + (static_cast<std::uint32_t>(data[34]) << 8 | data[35]);
    // The remainder keeps the index within 0 to capacity - 1.
    const std::int32_t primary = static_cast<std::int32_t>((data[36] << 8 | data[37]) % capacity);
    data += 38;
    size -= 38;
    std::vector<std::uint16_t> symbols(size / 2);
    // Pair (16, 5) gives symbol 7, since 16 is a multiple of 8; pair (3, 5) gives 1.
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<std::uint16_t>(data[2 * i] % 8 == 0 ? data[2 * i + 1] + 2 : data[2 * i] & 1);
    if (symbols.empty()) return 0;
    std::vector<std::uint8_t> dst(capacity);
    std::vector<std::uint32_t> work(capacity);
    std::uint32_t len = capacity;
    const QelStatus s = qelsDecodeBlock_BZ2_16u8u(symbols.data(), static_cast<std::int32_t>(symbols.size()), dst.data(),
                                                  &len, primary, dict, in_use, work.data());
    if (s == qelStatusOk && len > capacity) __builtin_trap();
    return 0;
}
