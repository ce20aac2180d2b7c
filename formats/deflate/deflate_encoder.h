// Deflate encoding front end: raw Deflate (RFC 1951), zlib (RFC 1950) and
// gzip (RFC 1952) streams at levels 0..29, built on the library's matchers
// and Huffman coder.
//
// Levels are the matcher levels of qelsDeflateLZ77_8u: the last decimal
// digit is the effort (0 single-probe, 1..4 greedy, 5..9 lazy), the tens
// pick one of three parameter families; 0, 10 and 20 are the quickest,
// 9, 19 and 29 the strongest. Level 30 (kFastestLevel) is the one-pass
// fastest coder of fastest_stream.h with a code built from a sample; it
// takes no dictionary.
//
// Each block holds the pairs of up to kBlockPairs matches and literals and is
// written as whichever of a dynamic block (length-limited canonical codes
// built from the block's statistics), a fixed-code block or stored blocks is
// smallest. The output depends only on the data, the level and the
// dictionary, never on how the input is split into feed calls.
//
// Streaming:
//     qelfmt::deflate::Encoder enc;
//     enc.init(qelfmt::deflate::Container::gzip, 6);
//     while (more) enc.feed(chunk, chunk_size, out);   // appends to out
//     enc.finish(out);                                  // final block, trailer
// or one shot: auto bytes = qelfmt::deflate::compress(Container::zlib, 9, data, size);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qelfmt::deflate {

enum class Container { raw, zlib, gzip };

inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 29;
inline constexpr int kFastestLevel = 30;
inline constexpr std::uint32_t kBlockPairs = 1u << 15;

class Encoder {
public:
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Starts a new stream (an encoder can be reused after finish).
    // dict/dict_len: a preset dictionary (raw and zlib only; zlib records its
    // Adler-32 in the header, so the decoder must be given the same bytes).
    // Returns false for a level outside 0..30, or a dictionary with gzip or
    // with level 30.
    bool init(Container container, int level, const std::uint8_t* dict = nullptr, std::size_t dict_len = 0);

    // Compresses `size` bytes; appends the output that is ready to `out`.
    // Returns false when the encoder is not started or already finished.
    bool feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

    // Compresses what is left, writes the final block and the container
    // trailer and appends them to `out`. Returns false when not started.
    bool finish(std::vector<std::uint8_t>& out);
    // Ends a raw stream that another will continue: codes what is left in
    // non-final blocks, then an empty stored block, so the output ends on a
    // byte boundary and can be joined with the next piece (which gets the
    // last 32 KiB as its dictionary). Returns false when not started, not
    // raw, or at level 30.
    bool finish_sync(std::vector<std::uint8_t>& out);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// One-shot compression. Returns false (and leaves out empty) on a bad level
// or a dictionary with gzip.
bool compress(Container container, int level, const std::uint8_t* data, std::size_t size,
              std::vector<std::uint8_t>& out, const std::uint8_t* dict = nullptr, std::size_t dict_len = 0);

}  // namespace qelfmt::deflate
