// The LZ4 frame format (.lz4) on top of the library's block coders:
// independent or linked blocks of 64 KiB to 4 MiB, optional block and
// content checksums, uncompressed blocks where compression does not pay,
// concatenated and skippable frames and the legacy frame on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lz4frame/xxhash32.h"

namespace qelfmt::lz4frame {

struct Options {
    int block_size_id = 7;        // 4: 64 KiB, 5: 256 KiB, 6: 1 MiB, 7: 4 MiB
    bool linked = false;          // blocks may refer to the previous 64 KiB
    bool content_checksum = true;
    bool block_checksum = false;
    // Level 1: the default encoder; 2..: accelerated with acceleration = level
    // for negative levels (-level); high compression for hc_level 1..12.
    int acceleration = 1;
    int hc_level = 0;             // 0: fast encoders; 1..12: high compression
};

std::size_t block_size(int block_size_id);

// Compresses one independent block (of at most the block size) into the
// frame's block form: size word, data, block checksum when enabled.
// Thread-safe; the scratch tables are allocated per call.
void encode_independent_block(const Options& opt, const std::uint8_t* src, std::size_t n,
                              std::vector<std::uint8_t>& out);

// Writes one frame. Input in pieces of any size; memory stays bounded by
// about two blocks.
class Encoder {
public:
    explicit Encoder(const Options& opt);
    ~Encoder();
    void header(std::vector<std::uint8_t>& out);
    void write(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out);
    void finish(std::vector<std::uint8_t>& out);
    // For callers that code blocks elsewhere (in parallel): account the
    // block's content in the frame checksum and append it as coded.
    void put_coded_block(const std::uint8_t* content, std::size_t n, const std::vector<std::uint8_t>& coded,
                         std::vector<std::uint8_t>& out);

private:
    void flush_block(std::vector<std::uint8_t>& out);
    struct State;
    std::unique_ptr<State> s_;
};

std::vector<std::uint8_t> compress(const std::uint8_t* in, std::size_t n, const Options& opt = {});

using Sink = std::function<void(const std::uint8_t*, std::size_t)>;

class Decoder {
public:
    Decoder();
    ~Decoder();
    bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink);
    bool finish(const Sink& sink);
    const std::string& error() const { return error_; }
    std::uint64_t frames() const;

private:
    bool run(const Sink& sink);
    struct State;
    std::unique_ptr<State> s_;
    std::string error_;
};

bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error);

}  // namespace qelfmt::lz4frame
