// Run-length decoder on arbitrary coded bytes: resumed with a small room per
// call and flushed, inside exactly sized buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::int32_t room_per_call = 1 + data[0] % 64;
    const std::vector<std::uint8_t> src(data + 1, data + size);
    // Every 5 coded bytes give at most 259 + 1 output bytes.
    const std::size_t cap = src.size() * 260 / 5 + 260;
    std::vector<std::uint8_t> out(cap);
    QelRleDecodeState st;
    qelsDecodeRLEStateInit_BZ2_8u(&st);
    const std::uint8_t* p = src.data();
    std::int32_t left = static_cast<std::int32_t>(src.size());
    std::uint8_t* d = out.data();
    QelStatus last = qelStatusOk;
    while (left > 0) {
        const std::int32_t before = left;
        std::int32_t room = room_per_call;
        if (static_cast<std::size_t>(d - out.data()) + static_cast<std::size_t>(room) > cap) break;
        last = qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st);
        if (last != qelStatusOk && last != qelStatusDstSizeShort) std::abort();
        if (left == before && last == qelStatusOk) break;  // trailing run without its count
    }
    while (last == qelStatusDstSizeShort) {
        std::uint32_t room = static_cast<std::uint32_t>(room_per_call);
        if (static_cast<std::size_t>(d - out.data()) + room > cap) break;
        last = qelsDecodeRLEStateFlush_BZ2_8u(&st, &d, &room);
    }
    return 0;
}
