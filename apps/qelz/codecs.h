// The formats qelz reads and writes, behind one streaming interface each way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qelz {

enum class Format { gzip, zlib, deflate, bzip2, lz4, lzo };

struct Settings {
    Format format = Format::gzip;
    int level = -1;          // -1: the format's default
    bool fastest = false;    // Deflate: the one-pass fastest coder
    int threads = 1;
    // LZ4 frame choices.
    bool lz4_linked = false;
    int lz4_block_id = 7;
    bool lz4_content_checksum = true;
    bool lz4_block_checksum = false;
    int lz4_acceleration = 1;
    // lzop
    bool lzo_crc32 = false;
    std::string stored_name;
    std::uint64_t mtime = 0;
    std::uint32_t mode = 0100644;
};

const char* format_name(Format f);
const char* format_suffix(Format f);
bool parse_format(const std::string& s, Format* f);
// The format a file name's suffix names, for decompression.
bool format_from_suffix(const std::string& name, Format* f, std::size_t* suffix_len);
// The format whose magic bytes start the data, if any.
bool format_from_magic(const std::uint8_t* p, std::size_t n, Format* f);

using Sink = std::function<void(const std::uint8_t*, std::size_t)>;

class Compressor {
public:
    virtual ~Compressor() = default;
    // Output is passed to the sink in order, as it becomes ready.
    virtual void write(const std::uint8_t* in, std::size_t n, const Sink& sink) = 0;
    virtual void finish(const Sink& sink) = 0;
};

class Decompressor {
public:
    virtual ~Decompressor() = default;
    virtual bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink) = 0;
    virtual bool finish(const Sink& sink) = 0;
    virtual std::string error() const = 0;
    // A warning worth printing after success (trailing garbage), or empty.
    virtual std::string warning() const { return {}; }
};

// Null with *error set when the settings do not fit the format.
std::unique_ptr<Compressor> make_compressor(const Settings& s, std::string* error);
// threads: bzip2 expands blocks on that many threads.
std::unique_ptr<Decompressor> make_decompressor(Format f, int threads = 1);

}  // namespace qelz
