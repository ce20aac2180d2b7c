// Deflate decoding front end: raw Deflate (RFC 1951), zlib (RFC 1950, with
// its Adler-32) and gzip (RFC 1952, with its CRC-32 and length, several
// members in a row). Block headers, stored blocks and dynamic code
// descriptions are read here; the library builds the tables and decodes the
// Huffman-coded data.
//
// Streaming: create an InflateStream, call feed() with pieces of input and
// of output as they come (any sizes, including 0), and finish() once the
// input has ended. A 32 KiB history window carries matches across output
// pieces, so each piece may be handed on or reused as soon as feed() returns.
//
//     qelfmt::InflateStream s(qelfmt::InflateFormat::gzip);
//     for each input piece:
//         do {
//             r = s.feed(in, in_len, used, out, sizeof out, produced);
//             write(out, produced); in += used; in_len -= used;
//         } while (r == InflateResult::need_output);
//         if (r == InflateResult::error) fail(s.error_message());
//     if (s.finish() != InflateResult::end) fail(s.error_message());
//
// One shot: inflate_buffer() decodes a whole stream into a buffer of known
// capacity without any allocation; inflate_to_vector() grows a vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelfmt {

enum class InflateFormat {
    raw,     // bare Deflate blocks
    zlib,    // 2-byte header, Deflate, Adler-32 (no preset dictionary)
    gzip,    // one or more gzip members
    detect,  // gzip if the data starts with 1f 8b, zlib if it starts with a
             // valid zlib header, raw Deflate otherwise
};

enum class InflateResult {
    end,          // the stream is complete; input after it is not consumed
                  // (gzip: the next bytes are not another member, or no
                  // input is left after a member)
    need_input,   // every input byte was consumed, the stream goes on
    need_output,  // the output piece is full
    error,        // corrupt or unsupported data, see error_message()
};

class InflateStream {
public:
    explicit InflateStream(InflateFormat format = InflateFormat::zlib);
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Starts a new stream; the memory of the old one is reused.
    void reset(InflateFormat format);

    // Decodes from in[0, in_len) into out[0, out_len). in_used and out_used
    // receive the bytes consumed and produced by this call. Bytes the decoder
    // read ahead of the stream's end are handed back through in_used where
    // they came from this call. After end, further calls consume nothing and
    // return end (gzip: unless the new input starts another member); after
    // error they return error.
    InflateResult feed(const std::uint8_t* in, std::size_t in_len, std::size_t& in_used, std::uint8_t* out,
                       std::size_t out_len, std::size_t& out_used);

    // Declares the end of the input: end if the stream (at least one whole
    // gzip member) is complete, else error ("truncated").
    InflateResult finish();

    // Reason of the last error, or "" when there was none.
    const char* error_message() const;

    // The format being decoded (the one detected, for InflateFormat::detect,
    // once the first bytes have been seen).
    InflateFormat format() const;

    std::uint64_t total_in() const;   // bytes consumed over all calls
    std::uint64_t total_out() const;  // bytes produced over all calls

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Decodes one whole stream (all gzip members) from in into out, which must
// hold the whole output. Returns end and sets out_len (and in_used, the
// bytes of the stream, if given) on success; need_output when out is too
// small; error for corrupt or truncated data (message in *error if given).
InflateResult inflate_buffer(InflateFormat format, const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                             std::size_t out_cap, std::size_t* out_len, std::size_t* in_used = nullptr,
                             std::string* error = nullptr);

// Decodes one whole stream into a vector that grows as needed.
bool inflate_to_vector(InflateFormat format, const std::uint8_t* in, std::size_t in_len,
                       std::vector<std::uint8_t>& out, std::string* error = nullptr);

}  // namespace qelfmt
