// The fastest Deflate level as a stream format: raw Deflate (RFC 1951), zlib
// (RFC 1950) or gzip (RFC 1952) output from the library's one-pass coder.
//
// The whole stream is one final Huffman block. Its code is either the fixed
// code of RFC 1951 or a dynamic code built once from a sample: the first
// `sample_size` bytes of the input are parsed for statistics, length-limited
// codes for every symbol and the block header are generated from them, and
// the block then codes all of the input, sampled or not. Input is held back
// until the sample is complete (or the stream finishes), so the output
// depends only on the data and the options, never on how the input is split
// into feed() calls.
//
// Streaming:
//     qelfmt::deflate::FastestEncoder enc({.format = qelfmt::deflate::FastestFormat::gzip});
//     while (more) enc.feed(chunk, chunk_size, out);   // appends what is ready
//     enc.finish(out);                                  // end of block, trailer
// One shot:
//     qelfmt::deflate::fastest_compress(data, size, out, options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelfmt::deflate {

enum class FastestFormat { raw, zlib, gzip };

struct FastestOptions {
    FastestFormat format = FastestFormat::zlib;
    // true: the fixed code (no statistics, no header); false: a code built
    // from the first sample_size bytes.
    bool fixed_code = false;
    std::size_t sample_size = std::size_t{1} << 16;
    // History window (256..32768) and head table entries (256..65536), both
    // powers of two. The zlib header records the window size.
    std::uint32_t window_size = 32768;
    std::uint32_t hash_size = std::uint32_t{1} << 15;
};

class FastestEncoder {
public:
    // Starts a stream; call valid() to see whether the options were usable.
    explicit FastestEncoder(const FastestOptions& options = {});

    // Starts a new stream with new options (the buffers are reused).
    // Returns false for a window or hash size out of range.
    bool reset(const FastestOptions& options);
    bool valid() const { return valid_; }

    // Compresses `size` bytes and appends the output that is ready to `out`.
    // Returns false if the encoder is not valid or the stream has finished.
    bool feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

    // Codes what is left, writes the end-of-block code, pads to a byte and
    // appends the container trailer. Returns false as feed() does.
    bool finish(std::vector<std::uint8_t>& out);

    // Bytes of output that one stream of `size` input bytes never exceeds.
    static std::size_t bound(std::size_t size);

private:
    void start_block(std::vector<std::uint8_t>& out);
    void code(bool final, std::vector<std::uint8_t>& out);
    void update_checksum(const std::uint8_t* data, std::size_t size);

    FastestOptions opt_;
    bool valid_ = false;
    bool started_ = false;   // container header and block header sent
    bool finished_ = false;
    std::vector<std::uint8_t> buf_;  // history followed by unconsumed input
    std::size_t consumed_ = 0;       // offset in buf_ of the first unconsumed byte
    std::uint32_t index_ = 0;        // stream position of buf_[consumed_]
    std::vector<std::int32_t> head_;
    std::uint32_t lit_codes_[286] = {};
    std::uint32_t dist_codes_[30] = {};
    std::uint8_t header_[600] = {};
    std::uint32_t header_bits_ = 0;
    std::uint16_t bit_buf_ = 0;
    std::uint32_t bit_count_ = 0;
    std::uint32_t check_ = 0;        // Adler-32 (zlib) or CRC-32 (gzip) so far
    std::uint64_t total_in_ = 0;
};

// One-shot compression of a whole buffer (no copy of the input): `out`
// receives the whole stream, replacing what it held. Returns false, with
// `out` untouched, for options out of range. Same bytes as FastestEncoder.
bool fastest_compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                      const FastestOptions& options = {});

}  // namespace qelfmt::deflate
