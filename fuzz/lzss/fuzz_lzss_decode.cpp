// Decodes arbitrary bit streams in arbitrary pieces: the decoder must stay
// inside its buffers and state, and every split must give the output of
// one call with ample room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qeldc.h"

namespace {

constexpr std::size_t kMaxOut = 1 << 20;

struct Dec {
    std::unique_ptr<std::uint64_t[]> mem;
    QelLzssDecodeState* s;
    Dec() {
        std::int32_t size = 0;
        qelsLZSSGetSize_8u(&size);
        mem.reset(new std::uint64_t[(static_cast<std::size_t>(size) + 7) / 8]);
        s = reinterpret_cast<QelLzssDecodeState*>(mem.get());
        qelsDecodeLZSSInit_8u(s);
    }
};

// Feeds src_piece stream bytes and dst_piece bytes of room per call, each in
// its own exactly sized allocation so any overrun is caught.
std::vector<std::uint8_t> run(const std::uint8_t* data, std::size_t size, std::size_t src_piece,
                              std::size_t dst_piece) {
    Dec d;
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    for (int guard = 0; guard < 1 << 22 && out.size() < kMaxOut; ++guard) {
        const std::size_t n = std::min(src_piece, size - pos);
        std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[n ? n : 1]);
        if (n) std::memcpy(in.get(), data + pos, n);
        std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[dst_piece]());
        const std::uint8_t* sp = in.get();
        std::int32_t sl = static_cast<std::int32_t>(n);
        std::uint8_t* dp = room.get();
        std::int32_t dl = static_cast<std::int32_t>(dst_piece);
        const QelStatus st = qelsDecodeLZSS_8u(&sp, &sl, &dp, &dl, d.s);
        if (sp - in.get() != static_cast<std::ptrdiff_t>(n) - sl || sl < 0 ||
            dp - room.get() != static_cast<std::ptrdiff_t>(dst_piece) - dl || dl < 0)
            std::abort();
        out.insert(out.end(), room.get(), dp);
        pos += n - static_cast<std::size_t>(sl);
        if (st == qelStatusOk) {
            if (sl != 0) std::abort();
            if (pos == size) break;
        } else if (st != qelStatusDstSizeShort) {
            std::abort();
        }
    }
    if (out.size() > kMaxOut) out.resize(kMaxOut);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::size_t pieces[] = {1, 2, 3, 7, 64, 300, 4096, 40000};
    const std::size_t src_piece = pieces[data[0] & 7];
    const std::size_t dst_piece = pieces[(data[0] >> 3) & 7];
    data += 1;
    size -= 1;
    // Streams of mostly long matches expand 258-fold; keep the work bounded.
    if (dst_piece < 64 && size > 512) size = 512;
    if (size > 65536) size = 65536;
    const auto split = run(data, size, src_piece, dst_piece);
    const auto whole = run(data, size, size ? size : 1, kMaxOut + 258);
    if (split != whole) std::abort();
    return 0;
}
