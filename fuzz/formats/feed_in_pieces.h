// Feeds a streaming reader (feed/finish) arbitrary input in pieces whose
// size comes from the first byte; each piece is copied to its own buffer so
// that the sanitizer sees exact bounds.
#pragma once

#include <cstdint>
#include <vector>

template <class Decoder>
void feed_in_pieces(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::size_t piece = 1 + data[0] * 11;
    Decoder d;
    // Reading every output byte lets the sanitizer check what the reader
    // hands out.
    std::uint8_t seen = 0;
    const auto sink = [&](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) seen ^= p[i];
    };
    for (std::size_t pos = 1; pos < size; pos += piece) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        std::vector<std::uint8_t> chunk(data + pos, data + pos + n);
        if (!d.feed(chunk.data(), n, sink)) return;
    }
    d.finish(sink);
    __asm__ volatile("" : : "r"(seen));
}
