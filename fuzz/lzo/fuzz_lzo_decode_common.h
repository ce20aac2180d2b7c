// Shared body of the LZO1X decoder targets: the first two bytes choose the
// capacity, the rest is the source, decoded into an exact-size buffer so
// that any access outside it is caught.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qeldc.h"

namespace lzofuzz {

using DecodeFn = QelStatus (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) noexcept;

struct Run {
    QelStatus status;
    std::uint32_t len;
    std::unique_ptr<std::uint8_t[]> out;
};

inline Run run(DecodeFn fn, const std::uint8_t* src, std::size_t n, std::uint32_t cap) {
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[n ? n : 1]);
    if (n) std::memcpy(in.get(), src, n);
    Run r{qelStatusOk, cap, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[cap ? cap : 1])};
    std::memset(r.out.get(), 0x5A, cap ? cap : 1);
    r.status = fn(in.get(), static_cast<std::uint32_t>(n), r.out.get(), &r.len);
    if (r.status != qelStatusOk && r.status != qelStatusBrokenStream) std::abort();
    if (r.status != qelStatusOk && r.len != cap) std::abort();  // failures keep the length
    if (r.status == qelStatusOk && r.len > cap) std::abort();
    return r;
}

// The decoder under test must agree with the other one wherever both
// succeed: same length, same bytes.
inline int fuzz(DecodeFn first, DecodeFn second, const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t cap = (static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8)) * 4u;
    data += 2;
    size -= 2;
    Run a = run(first, data, size, cap);
    Run b = run(second, data, size, cap);
    if (a.status == qelStatusOk && b.status == qelStatusOk &&
        (a.len != b.len || std::memcmp(a.out.get(), b.out.get(), a.len) != 0))
        std::abort();
    return 0;
}

}  // namespace lzofuzz
