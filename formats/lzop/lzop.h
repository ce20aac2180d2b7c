// The lzop file format (.lzo) on top of the library's LZO1X coders: the
// header with its checksum, blocks of up to 256 KiB with Adler-32 or CRC-32
// checksums of the data, stored blocks where compression does not pay, and
// concatenated files on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qelfmt::lzop {

struct Options {
    std::uint32_t method = 0;   // library coder: 0/1 table coder, 2 block coder
    bool crc32 = false;         // CRC-32 instead of Adler-32 for data checksums
    std::string name;           // stored file name (may be empty)
    std::uint32_t mode = 0100644;
    std::uint64_t mtime = 0;
    std::size_t block_size = 256 * 1024;
};

// Codes one block into its file form (sizes, checksums, data); thread-safe.
void encode_block(const Options& opt, const std::uint8_t* src, std::size_t n, std::vector<std::uint8_t>& out);

class Encoder {
public:
    explicit Encoder(const Options& opt);
    ~Encoder();
    void header(std::vector<std::uint8_t>& out);
    void write(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out);
    void finish(std::vector<std::uint8_t>& out);

private:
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
    // The name stored in the last header read.
    const std::string& name() const;

private:
    bool run(const Sink& sink);
    struct State;
    std::unique_ptr<State> s_;
    std::string error_;
};

bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error);

}  // namespace qelfmt::lzop
