// The .bz2 stream format on top of the library's bzip2 block stages:
// compression in independent blocks (so callers may encode blocks on many
// threads and join them in order) and streaming decompression, multi-stream
// files included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/stream_input.h"

namespace qelfmt::bz2 {

// One block before the transform: the run-length coded bytes, their in-use
// table and the CRC of the original bytes it covers.
struct RawBlock {
    ScratchVector<std::uint8_t> rle;
    std::uint8_t in_use[256] = {};
    std::uint32_t crc = 0;
    std::size_t source_bytes = 0;
};

// A coded block as a bit string: whole bytes, then `tail_count` (0..7) bits
// left-aligned in `tail`.
struct EncodedBlock {
    std::vector<std::uint8_t> bytes;
    std::uint8_t tail = 0;
    int tail_count = 0;
    std::uint32_t crc = 0;
};

// Cuts the input into blocks of at most level * 100000 - 19 run-length coded
// bytes, as the reference encoder does.
class BlockSplitter {
public:
    explicit BlockSplitter(int level);
    // Takes bytes into the current block and returns how many it took; fewer
    // than n means the block is full and must be taken with take().
    std::size_t add(const std::uint8_t* in, std::size_t n);
    bool empty() const { return block_.source_bytes == 0; }
    // Ends the current block and starts a new one.
    RawBlock take();

private:
    void reset();
    std::size_t limit_;
    std::size_t rle_len_ = 0;
    RawBlock block_;
    std::uint8_t state_[264];
};

// Transform, move-to-front, zero-run and Huffman coding of one block; safe to
// call from several threads on distinct blocks. Returns false only on an
// internal failure of the library stages (reported in *error).
bool encode_block(const RawBlock& block, EncodedBlock* out, std::string* error);

// Joins the stream header, coded blocks and the trailer bit-exactly.
class StreamWriter {
public:
    explicit StreamWriter(int level);
    void put_block(const EncodedBlock& block, std::vector<std::uint8_t>& out);
    void finish(std::vector<std::uint8_t>& out);

private:
    void put_bits(std::uint32_t value, int bits, std::vector<std::uint8_t>& out);
    int level_;
    bool header_written_ = false;
    std::uint32_t combined_crc_ = 0;
    std::uint32_t acc_ = 0;
    int count_ = 0;
};

// Whole-buffer compression at block size level (1..9).
std::vector<std::uint8_t> compress(const std::uint8_t* in, std::size_t n, int level);

using Sink = std::function<void(const std::uint8_t*, std::size_t)>;

// One block after Huffman decoding: what the rest of its decoding needs. The
// later stages are independent per block, so callers may run them on
// several threads.
struct SymbolBlock {
    ScratchVector<std::uint16_t> symbols;
    std::int32_t primary = 0;
    std::uint32_t dict = 0;
    std::uint8_t in_use[256] = {};
    std::uint32_t crc = 0;       // the CRC the header stores
    std::uint32_t capacity = 0;  // the stream's block size
    std::uint64_t offset = 0;    // input position, for messages
};

// Undoes the block stages and the run-length coding, checks the block CRC
// and passes the bytes to the sink. The buffers are scratch, reused across
// calls.
bool expand_block(const SymbolBlock& b, ScratchVector<std::uint32_t>& work, ScratchVector<std::uint8_t>& block,
                  const Sink& sink, std::string* error);

// Streaming decompression. Feed compressed bytes in pieces of any size;
// decompressed bytes go to the sink as blocks complete. Memory stays bounded
// by about one compressed and one decoded block.
class Decompressor {
public:
    Decompressor();
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // False on corrupt input; error() then says what and where.
    bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink);
    // The input has ended: false if it ended inside a stream or held no stream.
    bool finish(const Sink& sink);
    const std::string& error() const { return error_; }
    // Bytes after the last stream that are no stream start (ignored).
    bool trailing_garbage() const { return trailing_garbage_; }
    // Hands each block to `handler` after Huffman decoding instead of
    // expanding it here; the stream CRC is then checked against the CRCs the
    // block headers store, and the handler checks each block's own CRC
    // with expand_block. A false return stops decoding.
    void set_block_handler(std::function<bool(SymbolBlock&&)> handler) { handler_ = std::move(handler); }
    std::uint64_t streams() const { return streams_; }

private:
    struct Impl;
    bool finish_or_run(const Sink& sink);
    Impl* impl_;
    std::function<bool(SymbolBlock&&)> handler_;
    std::string error_;
    bool trailing_garbage_ = false;
    std::uint64_t streams_ = 0;
};

// Whole-buffer decompression; false with *error on corrupt input.
bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error);

}  // namespace qelfmt::bz2
