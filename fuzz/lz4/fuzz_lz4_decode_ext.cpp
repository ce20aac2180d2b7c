// External-dictionary decoding: a separate dictionary allocation of exactly
// its length, an output index anywhere around it, and a buffer of exactly
// index + capacity bytes.
#include <cstdint>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const std::int32_t cap = 1 + ((data[0] | (data[1] << 8)) & 0x3FFF);
    const std::int32_t dlen = 1 + ((data[2] | (data[3] << 8)) & 0x7FFF);
    const std::int32_t index = (data[4] | (data[5] << 8)) % (dlen + 300);
    std::vector<std::uint8_t> src(data + 6, data + size);
    std::vector<std::uint8_t> dict(static_cast<std::size_t>(dlen));
    for (std::int32_t k = 0; k < dlen; ++k) dict[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 13);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(index + cap));
    std::int32_t consumed = static_cast<std::int32_t>(src.size()), produced = cap;
    const QelStatus st =
        qelsDecodeLZ4Dict_8u(src.data(), &consumed, buf.data(), index, &produced, dict.data(), dlen);
    if (st >= 0 && (produced < 0 || produced > cap || consumed < 0 || consumed > static_cast<std::int32_t>(src.size())))
        __builtin_trap();
    return 0;
}
