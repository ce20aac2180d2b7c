// Prefix-mode decoding: the dictionary lies directly before the output in
// one allocation of exactly dictionary + capacity bytes; matches may reach
// into it but never before it.
#include <cstdint>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::int32_t cap = 1 + ((data[0] | (data[1] << 8)) & 0x3FFF);
    const std::int32_t dlen = (data[2] | (data[3] << 8)) & 0x7FFF;
    std::vector<std::uint8_t> src(data + 4, data + size);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(dlen + cap));
    for (std::int32_t k = 0; k < dlen; ++k) buf[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 7);
    std::int32_t consumed = static_cast<std::int32_t>(src.size()), produced = cap;
    const QelStatus st = qelsDecodeLZ4Dict_8u(src.data(), &consumed, buf.data(), dlen, &produced,
                                              dlen ? buf.data() : nullptr, dlen);
    if (st >= 0 && (produced < 0 || produced > cap || consumed < 0 || consumed > static_cast<std::int32_t>(src.size())))
        __builtin_trap();
    for (std::int32_t k = 0; k < dlen; ++k)
        if (buf[static_cast<std::size_t>(k)] != static_cast<std::uint8_t>(k * 7)) __builtin_trap();
    return 0;
}
