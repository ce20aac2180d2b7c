// Small wrappers over the LZO1X entry points for the suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace lzotest {

using qeltest::Bytes;

// A state of the reported size, zeroed (reproducible table coder) and
// initialised for `method`.
struct State {
    std::vector<std::uint8_t> mem;
    explicit State(QelLzoMethod method) {
        std::uint32_t size = 0;
        EXPECT_EQ(qelStatusOk, qelsEncodeLZOGetSize(method, 0, &size));
        mem.assign(size, 0);
        EXPECT_EQ(qelStatusOk, qelsEncodeLZOInit_8u(method, 0, get()));
    }
    QelLzoState* get() { return reinterpret_cast<QelLzoState*>(mem.data()); }
};

inline std::size_t worst_case(std::size_t n) { return n + n / 16 + 64; }

struct Encoded {
    QelStatus status;
    std::uint32_t len;
    Bytes data;  // the first len bytes of the destination
};

// Encodes with the given capacity into an exact-size heap buffer, so that
// any write past it trips the address sanitizer.
inline Encoded encode(State& st, const Bytes& src, std::size_t cap) {
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[cap ? cap : 1]);
    std::uint32_t len = static_cast<std::uint32_t>(cap);
    const QelStatus s = qelsEncodeLZO_8u(src.empty() ? dst.get() : src.data(), static_cast<std::uint32_t>(src.size()),
                                         dst.get(), &len, st.get());
    Encoded e{s, len, {}};
    if (s == qelStatusOk) e.data.assign(dst.get(), dst.get() + len);
    return e;
}

inline Bytes encode_ok(QelLzoMethod method, const Bytes& src) {
    State st(method);
    Encoded e = encode(st, src, worst_case(src.size()));
    EXPECT_EQ(qelStatusOk, e.status);
    return e.data;
}

using DecodeFn = QelStatus (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) noexcept;

struct Decoded {
    QelStatus status;
    std::uint32_t len;  // *pDstLen after the call
    Bytes out;          // the whole destination (capacity bytes)
};

// Decodes from an exact-size copy of the source into an exact-size
// destination prefilled with `fill`.
inline Decoded decode(DecodeFn fn, const Bytes& src, std::size_t cap, std::uint8_t fill = 0xA5) {
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[src.size() ? src.size() : 1]);
    if (!src.empty()) std::memcpy(in.get(), src.data(), src.size());
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[cap ? cap : 1]);
    std::memset(out.get(), fill, cap ? cap : 1);
    std::uint32_t len = static_cast<std::uint32_t>(cap);
    const QelStatus s = fn(in.get(), static_cast<std::uint32_t>(src.size()), out.get(), &len);
    return {s, len, Bytes(out.get(), out.get() + cap)};
}

inline Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

}  // namespace lzotest
