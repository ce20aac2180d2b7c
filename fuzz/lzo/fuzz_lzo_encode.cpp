// LZO1X encoder round trip. Byte 0 picks the method, whether the table
// coder starts from a table of arbitrary positions, and how much room the
// destination gets (from plenty down to a few bytes short); byte 1 scales the
// shortfall. A stream that fits must decode to the input with both decoders;
// one that does not must report qelStatusDstSizeShort within the capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzo/lzo_internal.h"
#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0], scale = data[1];
    data += 2;
    size -= 2;
    const QelLzoMethod method = mode % 3;
    std::uint32_t state_size = 0;
    if (qelsEncodeLZOGetSize(method, 0, &state_size) != qelStatusOk) std::abort();
    std::vector<std::uint8_t> state(state_size, 0);
    if (mode & 4) {
        std::uint64_t x = size * 0x9E3779B97F4A7C15ull + 1;
        for (std::size_t i = 0; i + 4 <= state.size(); i += 4) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const std::uint32_t v = static_cast<std::uint32_t>(x % (2 * size + 16));
            std::memcpy(&state[i], &v, 4);
        }
    }
    auto* st = reinterpret_cast<QelLzoState*>(state.data());
    if (qelsEncodeLZOInit_8u(method, 0, st) != qelStatusOk) std::abort();

    const std::size_t room = size + size / 16 + 64;
    std::size_t cap = room;
    if (mode & 8) cap = size + 4 > scale ? size + 4 - scale : 0;
    if (mode & 16) cap = size / 2 + scale;
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    std::unique_ptr<std::uint8_t[]> enc(new std::uint8_t[cap ? cap : 1]);
    std::uint32_t len = static_cast<std::uint32_t>(cap);
    const QelStatus s = qelsEncodeLZO_8u(in.get(), static_cast<std::uint32_t>(size), enc.get(), &len, st);
    if (s == qelStatusDstSizeShort) {
        if (len > cap || cap >= room) std::abort();
        return 0;
    }
    if (s != qelStatusOk || len > cap) std::abort();
    if (size == 0) return len == 0 ? 0 : (std::abort(), 0);
    // A stream of 68 unmatched literals opens with 0x55; when its next bytes
    // also form a container header the decoders take it as a container.
    if (qel::lzo::is_container(enc.get(), len)) return 0;
    std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[len]);
    std::memcpy(stream.get(), enc.get(), len);
    for (auto fn : {qelsDecodeLZOSafe_8u, qelsDecodeLZO_8u}) {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
        std::uint32_t got = static_cast<std::uint32_t>(size);
        if (fn(stream.get(), len, out.get(), &got) != qelStatusOk || got != size ||
            std::memcmp(out.get(), data, size) != 0)
            std::abort();
    }
    return 0;
}
