// The .bz2 front end on arbitrary files fed in pieces.
#include <cstdint>
#include <vector>

#include "bz2/bz2_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // From 1 to 9436 bytes per piece.
    const std::size_t piece = 1 + data[0] * 37;
    qelfmt::bz2::Decompressor d;
    std::size_t produced = 0;
    const qelfmt::bz2::Sink sink = [&](const std::uint8_t*, std::size_t n) { produced += n; };
    for (std::size_t pos = 1; pos < size; pos += piece) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        std::vector<std::uint8_t> chunk(data + pos, data + pos + n);
        if (!d.feed(chunk.data(), n, sink)) return 0;
        // Stops inputs that expand enormously from running on. The total is tested between feeds,
        // so one feed can pass 64 MiB before the run ends.
        if (produced > (64u << 20)) return 0;
    }
    d.finish(sink);
    return 0;
}
