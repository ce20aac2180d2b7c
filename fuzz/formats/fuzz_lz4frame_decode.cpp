// The LZ4 frame reader on arbitrary files fed in pieces.
#include <cstdint>
#include <vector>

#include "lz4frame/lz4frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] * 11;
    qelfmt::lz4frame::Decoder d;
    std::size_t produced = 0;
    const qelfmt::lz4frame::Sink sink = [&](const std::uint8_t*, std::size_t n) { produced += n; };
    for (std::size_t pos = 1; pos < size; pos += piece) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        std::vector<std::uint8_t> chunk(data + pos, data + pos + n);
        if (!d.feed(chunk.data(), n, sink)) return 0;
    }
    d.finish(sink);
    return 0;
}
