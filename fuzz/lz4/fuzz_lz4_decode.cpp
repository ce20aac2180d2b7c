// Random blocks and capacities through the decoder without history: the
// destination is allocated to the exact capacity so any write past it, and
// any read past the source, is caught by the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::int32_t cap = 1 + ((data[0] | (data[1] << 8)) & 0x3FFF);
    std::vector<std::uint8_t> src(data + 2, data + size);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(cap));
    std::int32_t produced = cap;
    const QelStatus st = qelsDecodeLZ4_8u(src.data(), static_cast<std::int32_t>(src.size()), dst.data(), &produced);
    if (st >= 0 && (produced < 0 || produced > cap)) __builtin_trap();
    // The reporting form must agree.
    std::vector<std::uint8_t> dst2(static_cast<std::size_t>(cap));
    std::int32_t consumed = static_cast<std::int32_t>(src.size()), produced2 = cap;
    const QelStatus st2 = qelsDecodeLZ4Dict_8u(src.data(), &consumed, dst2.data(), 0, &produced2, nullptr, 0);
    if (st != st2) __builtin_trap();
    if (st >= 0) {
        if (produced != produced2 || consumed < 0 || consumed > static_cast<std::int32_t>(src.size())) __builtin_trap();
        if (std::memcmp(dst.data(), dst2.data(), static_cast<std::size_t>(produced)) != 0) __builtin_trap();
    }
    return 0;
}
