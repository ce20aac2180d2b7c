// Shared body of the LZO1X decoder targets: the first two bytes choose the
// capacity, the rest is the source, decoded into an exact-size buffer so
// that any access outside it is caught. The outcome must match the
// byte-at-a-time decoder of the test suite: status, length, and the bytes
// decoded up to a fault.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../../tests/lzo/lzo_reference.h"
#include "qeldc.h"

namespace lzofuzz {

using DecodeFn = QelStatus (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) noexcept;

inline int fuzz(DecodeFn fn, bool trusting, const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t cap = (static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8)) * 4u;
    data += 2;
    size -= 2;
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[cap ? cap : 1]);
    std::uint32_t len = cap;
    const QelStatus status = fn(in.get(), static_cast<std::uint32_t>(size), out.get(), &len);
    if (trusting && cap == 0 && status == qelStatusOk && len == 0) return 0;
    const lzoref::Result want = lzoref::decode(data, size, cap);
    if (!lzoref::agrees(want, status, len, out.get(), cap)) std::abort();
    return 0;
}

}  // namespace lzofuzz
