// Arbitrary code lengths through the table builder, and when they build,
// arbitrary data through the inflate loop with those tables, in pieces,
// with a small window behind a partly filled output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qeldc.h"

// The input supplies two table sizes, a flags byte, the code lengths and then the compressed data.
// The flags bits are reused for several choices, so window, start position and piece size are not
// independent of each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t nlit = data[0] + (data[1] & 1 ? 256u : 0u);  // 0..511, above 288 is a size error
    const std::uint32_t ndist = data[2] & 31;
    const std::uint8_t flags = data[3];
    data += 4;
    size -= 4;
    const std::size_t nl = std::min<std::size_t>(size, nlit + ndist);
    // Large enough for the biggest request, 511 + 31 = 542 lengths; those the input is too short
    // to give stay 0.
    std::uint16_t lens[600] = {};
    for (std::size_t i = 0; i < nl; ++i) lens[i] = data[i] & 15;
    data += nl;
    size -= nl;

    QelInflateTable t;
    // The builder gets a table full of an arbitrary byte, so it cannot lean on zeroed fields.
    std::memset(&t, flags, sizeof t);
    const QelStatus st = qelsInflateBuildHuffTable(lens, nlit, ndist, &t);
    // Sizes out of range must be refused as such, whatever the lengths are.
    if (nlit > 288 || ndist > 30) {
        if (st != qelStatusSizeError) std::abort();
        return 0;
    }
    if (st != qelStatusOk) return 0;
    if (t.kind != 1 && t.kind != 2) std::abort();

    std::uint8_t window[64];
    for (int i = 0; i < 64; ++i) window[i] = static_cast<std::uint8_t>(i);
    t.window = flags & 1 ? window : nullptr;
    t.windowSize = flags & 1 ? 64 : 0;
    const std::uint32_t win_idx = flags & 1 ? (flags >> 2) & 63 : 0;

    constexpr std::size_t kRoom = 4096;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kRoom]);
    std::memset(out.get(), 0, kRoom);
    std::size_t dst_pos = flags >> 5;  // a few bytes of earlier output in place
    std::size_t src_pos = 0;
    std::uint32_t code = 0, bits = 0;
    std::int32_t mode = 0;
    std::uint32_t piece = 1 + (flags & 0x1C);
    for (int calls = 0; calls < 100000; ++calls) {
        const std::size_t src_n = std::min<std::size_t>(size - src_pos, piece);
        // Output room is up to three times the source piece, so calls can stop on either side.
        const std::size_t dst_n = std::min<std::size_t>(kRoom - dst_pos, piece * 3);
        std::unique_ptr<std::uint8_t[]> src_copy(new std::uint8_t[src_n + 1]);
        std::memcpy(src_copy.get(), data + src_pos, src_n);
        const std::uint8_t* src = src_copy.get();
        std::int32_t src_len = static_cast<std::int32_t>(src_n);
        std::uint8_t* dst = out.get() + dst_pos;
        std::int32_t dst_len = static_cast<std::int32_t>(dst_n);
        const QelStatus s = qelsInflate_8u(&src, &src_len, &code, &bits, win_idx, &dst, &dst_len,
                                           static_cast<std::uint32_t>(dst_pos), &mode, &t);
        if (bits > 32 || src_len < 0 || dst_len < 0) std::abort();
        // Positions follow the pointers the call moved; source bytes it left are copied again for
        // the next call, while bits already taken stay in code and bits.
        src_pos += static_cast<std::size_t>(src - src_copy.get());
        dst_pos = static_cast<std::size_t>(dst - out.get());
        if (s != qelStatusOk || mode == 0) break;
        if (src_n == 0 && src_pos == size) break;
        if (dst_pos == kRoom) break;
        // Varies the piece within 1 to 61: starting at 1 it goes to 6, 31, then 34.
        piece = piece * 5 % 61 + 1;
    }
    return 0;
}
