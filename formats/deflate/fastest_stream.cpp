/*
 * Turns input bytes into a single final Deflate block, either piecemeal through FastestEncoder or
 * in one call through fastest_compress. Both paths write the container header, derive a code from
 * a sample prefix unless the fixed code is chosen, seed the bit buffer with the block's first
 * three bits, code the data with run_coder and close with end_stream. The hash heads, the stream
 * index and the partly filled bit buffer carry over between coder calls, so pieces must be coded
 * in stream order. The streaming class keeps history and unconsumed bytes in buf_, while the
 * one-shot path reads the caller's memory directly.
 */
#include "deflate/fastest_stream.h"

#include <algorithm>
#include <cstring>

#include "qeldc.h"

namespace qelfmt::deflate {
namespace {

// The longest Deflate match is 258 bytes, so a non-final piece of at most this size waits, as
// later input could still lengthen a match.
constexpr std::size_t kHoldBack = 258;
// Source bytes per coder call: the output grows by the worst case of one
// piece (2 bytes a byte) at a time, not of the whole input, so little of it
// is cleared and touched for nothing.
constexpr std::size_t kMaxPiece = std::size_t{1} << 16;

bool options_ok(const FastestOptions& o) {
    // v & (v - 1) clears the lowest set bit, leaving zero only for a single-bit value; zero itself
    // is excluded first.
    auto pow2 = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    return o.window_size >= 256 && o.window_size <= 32768 && pow2(o.window_size) && o.hash_size >= 256 &&
           o.hash_size <= 65536 && pow2(o.hash_size);
}

// Everything one stream's coder calls share.
struct CoderState {
    const FastestOptions* opt;
    std::int32_t* head;
    const std::uint32_t* lit;   // null for the fixed code
    const std::uint32_t* dist;
    const std::uint8_t* header;
    std::uint32_t header_bits;
    // Bits not yet written as whole bytes, shared by pointer so that the next call, or end_stream,
    // carries on at the same bit.
    std::uint16_t* bit_buf;
    std::uint32_t* bit_count;
};

// Codes src[0, size) at stream position `index` (history directly before
// src); with final the source is coded to its end. Returns the bytes consumed.
std::size_t run_coder(const CoderState& cs, const std::uint8_t* src, std::size_t size, std::uint32_t& index,
                      bool final, std::vector<std::uint8_t>& out) {
    static const std::uint8_t kEmpty = 0;
    if (size == 0) src = &kEmpty;  // the coder wants a source pointer even for no bytes
    std::size_t done = 0;
    for (;;) {
        const std::size_t left = size - done;
        const std::size_t piece = std::min(left, kMaxPiece);
        // Only the piece that reaches the end of a final source is flushed; with 70000 bytes left,
        // the first 65536 go out unflushed. A final piece of 258 bytes or fewer is always the last
        // one, so the hold-back below never strands it.
        const bool flush = final && piece == left;
        if (!flush && piece <= kHoldBack) break;
        // The first call also needs space for the block header, at most the 600 bytes of the
        // header buffer: a full first piece reserves 131072 + 16 + 600 = 131688 bytes.
        const std::size_t room = 2 * piece + 16 + (index == 0 ? 600 : 0);
        const std::size_t old = out.size();
        out.resize(old + room);
        const std::uint8_t* p = src + done;
        std::uint32_t rem = static_cast<std::uint32_t>(piece);
        std::uint32_t dst_idx = 0;
        QelStatus st;
        // Index 0 means that nothing has been coded yet, so the generated header goes out with
        // this call and not with later ones. The fixed code has no such header and takes the other
        // branch from the start.
        if (cs.lit != nullptr && index == 0)
            st = qelsDeflateLZ77FastestPrecompHeader_8u(&p, &rem, &index, p, cs.opt->window_size, cs.head,
                                                        cs.opt->hash_size, cs.bit_buf, cs.bit_count, out.data() + old,
                                                        static_cast<std::uint32_t>(room), &dst_idx, cs.lit, cs.dist,
                                                        cs.header, cs.header_bits, flush ? 2 : 0);
        else
            st = qelsDeflateLZ77Fastest_8u(&p, &rem, &index, p, cs.opt->window_size, cs.head, cs.opt->hash_size,
                                           cs.bit_buf, cs.bit_count, out.data() + old,
                                           static_cast<std::uint32_t>(room), &dst_idx, cs.lit, cs.dist,
                                           flush ? 2 : 0);
        // Trims the reserved room to the bytes written, or drops this call's output altogether if
        // the coder failed.
        out.resize(old + (st == qelStatusOk ? dst_idx : 0));
        const std::size_t used = piece - rem;
        done += used;
        // The coder may leave part of a piece unread; the next round starts again at that byte. A
        // call that consumed nothing ends the loop, which would otherwise repeat forever.
        if (st != qelStatusOk || flush || used == 0) break;
    }
    return done;
}

// Appends the low n bits of value above the count bits already pending, then emits whole bytes,
// lowest first, leaving 0..7 bits. With buf 3 and count 3, seven zero bits make count 10: byte 3
// goes out and two bits stay. Bits of value above n must be zero, or they would corrupt what is
// written next.
void put_bits(std::uint16_t& buf, std::uint32_t& count, std::uint32_t value, std::uint32_t n,
              std::vector<std::uint8_t>& out) {
    std::uint32_t acc = buf | (value << count);
    count += n;
    while (count >= 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        count -= 8;
    }
    buf = static_cast<std::uint16_t>(acc);
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void container_header(const FastestOptions& o, std::vector<std::uint8_t>& out) {
    if (o.format == FastestFormat::zlib) {
        // The window is stored as its exponent less 8: 32768 is 2^15, giving 7 and a first byte of
        // 0x78.
        const std::uint32_t cinfo = static_cast<std::uint32_t>(__builtin_ctz(o.window_size)) - 8;
        const std::uint32_t cmf = (cinfo << 4) | 8;
        // Makes the two header bytes, read as a big-endian number, a multiple of 31. For 0x78,
        // 30720 % 31 is 30, so flg is 1; the outer remainder turns 31 into 0 when nothing needs
        // adding.
        const std::uint32_t flg = (31 - (cmf * 256) % 31) % 31;  // level field 0: fastest
        out.push_back(static_cast<std::uint8_t>(cmf));
        out.push_back(static_cast<std::uint8_t>(flg));
    } else if (o.format == FastestFormat::gzip) {
        static const std::uint8_t gz[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 255};
        out.insert(out.end(), gz, gz + 10);
    }
}

void checksum(FastestFormat f, std::uint32_t& check, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // The library takes a signed 32-bit length, so larger inputs are summed in steps of 1 GiB,
        // with check carrying the running value. Raw streams leave check unchanged.
        const std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(size, std::size_t{1} << 30));
        if (f == FastestFormat::zlib) qelsAdler32_8u(data, n, &check);
        else if (f == FastestFormat::gzip) qelsCRC32_8u(data, n, &check);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The byte orders differ by format: zlib stores its checksum most significant byte first, gzip
// stores both fields least significant first. Raw streams get no trailer.
void trailer(const FastestOptions& o, std::uint32_t check, std::uint64_t total, std::vector<std::uint8_t>& out) {
    if (o.format == FastestFormat::zlib) put_be32(out, check);
    else if (o.format == FastestFormat::gzip) {
        put_le32(out, check);
        // The gzip length field holds the size modulo 2^32, so the cast drops the upper half on
        // purpose.
        put_le32(out, static_cast<std::uint32_t>(total));
    }
}

// Statistics over the sample and the code tables and header built from them.
void build_code(const FastestOptions& o, const std::uint8_t* sample, std::size_t size, std::int32_t* head,
                std::uint32_t* lit, std::uint32_t* dist, std::uint8_t* header, std::uint32_t& header_bits) {
    std::uint32_t lit_stat[286] = {}, dist_stat[30] = {};
    // Places each entry a full window before position 0, so that no slot names a real position
    // yet.
    std::fill(head, head + o.hash_size, -static_cast<std::int32_t>(o.window_size));
    const std::uint8_t* p = sample;
    std::uint32_t rem = static_cast<std::uint32_t>(size);
    std::uint32_t idx = 0;
    // An empty sample skips parsing and leaves the counts at zero, but the tables and header are
    // still generated because an empty stream needs them too.
    if (size > 0) qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, o.window_size, head, o.hash_size, lit_stat, dist_stat, 2);
    qelsDeflateLZ77FastestGenHuffTable_8u(lit_stat, dist_stat, lit, dist);
    std::uint32_t bytes = 0;
    qelsDeflateLZ77FastestGenHeader_8u(lit, dist, header, &bytes, &header_bits);
    // The statistics pass filled the table with sample positions. Coding starts again at position
    // 0, where those entries would point at data not yet coded.
    std::fill(head, head + o.hash_size, -static_cast<std::int32_t>(o.window_size));
}

// The end-of-block code, padding to a byte and the trailer.
void end_stream(const FastestOptions& o, const std::uint32_t* lit, std::uint16_t& buf, std::uint32_t& count,
                std::uint32_t check, std::uint64_t total, std::vector<std::uint8_t>& out) {
    // Symbol 256 ends the block; its entry holds the code in the low 16 bits and the length above
    // them. In the fixed code it is seven zero bits.
    if (lit != nullptr) put_bits(buf, count, lit[256] & 0xFFFF, lit[256] >> 16, out);
    else put_bits(buf, count, 0, 7, out);
    // put_bits leaves fewer than eight bits pending, so one zero fill completes the last byte
    // before the byte-aligned trailer.
    if (count > 0) put_bits(buf, count, 0, 8 - count, out);
    trailer(o, check, total, out);
}

}  // namespace

FastestEncoder::FastestEncoder(const FastestOptions& options) { reset(options); }

bool FastestEncoder::reset(const FastestOptions& options) {
    opt_ = options;
    valid_ = options_ok(options);
    started_ = finished_ = false;
    buf_.clear();
    consumed_ = 0;
    index_ = 0;
    header_bits_ = 0;
    bit_buf_ = 0;
    bit_count_ = 0;
    // Adler-32 starts from 1, CRC-32 from 0.
    check_ = opt_.format == FastestFormat::zlib ? 1 : 0;
    total_in_ = 0;
    // Unusable options leave the table as it was; feed and finish test valid_ before touching it.
    if (valid_) head_.assign(opt_.hash_size, -static_cast<std::int32_t>(opt_.window_size));
    return valid_;
}

// Two bytes for each input byte, 600 for the block header, and 32 for the rest: gzip framing takes
// 10 + 8, leaving 14 for the block bits, end code and padding.
std::size_t FastestEncoder::bound(std::size_t size) { return 2 * size + 600 + 32; }

void FastestEncoder::update_checksum(const std::uint8_t* data, std::size_t size) {
    checksum(opt_.format, check_, data, size);
    total_in_ += size;
}

void FastestEncoder::start_block(std::vector<std::uint8_t>& out) {
    container_header(opt_, out);
    if (!opt_.fixed_code)
        build_code(opt_, buf_.data(), std::min(buf_.size(), opt_.sample_size), head_.data(), lit_codes_,
                   dist_codes_, header_, header_bits_);
    // Final block flag and block type: the coder sends the rest of the header.
    bit_buf_ = opt_.fixed_code ? 3 : 5;
    // Three bits are pending, lowest first: the final flag 1, then type 1 (fixed) giving 1 + 2 =
    // 3, or type 2 (dynamic) giving 1 + 4 = 5.
    bit_count_ = 3;
    started_ = true;
}

void FastestEncoder::code(bool final, std::vector<std::uint8_t>& out) {
    const CoderState cs{&opt_, head_.data(), opt_.fixed_code ? nullptr : lit_codes_,
                        opt_.fixed_code ? nullptr : dist_codes_, header_, header_bits_, &bit_buf_, &bit_count_};
    consumed_ += run_coder(cs, buf_.data() + consumed_, buf_.size() - consumed_, index_, final, out);
    // Keep one window of history; slide only when a good share can go.
    const std::size_t keep_from = consumed_ > opt_.window_size ? consumed_ - opt_.window_size : 0;
    // Erasing moves the remaining bytes, so it waits for 256 KiB of stale data. With a 32768
    // window and consumed_ at 300000, 267232 bytes go and consumed_ becomes 32768. index_ counts
    // stream positions and must not be adjusted.
    if (keep_from >= (std::size_t{1} << 18)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep_from));
        consumed_ -= keep_from;
    }
}

bool FastestEncoder::feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    if (!valid_ || finished_) return false;
    if (size == 0) return true;
    update_checksum(data, size);
    buf_.insert(buf_.end(), data, data + size);
    if (!started_) {
        // Holds input until the sample is full. With the default 65536, a first feed of 40000
        // bytes only buffers; a second one starts the block, and start_block still samples just
        // the first 65536 bytes.
        if (!opt_.fixed_code && buf_.size() < opt_.sample_size) return true;
        start_block(out);
    }
    code(false, out);
    return true;
}

bool FastestEncoder::finish(std::vector<std::uint8_t>& out) {
    if (!valid_ || finished_) return false;
    // Covers streams that ended before the sample filled, including empty ones; the code is then
    // built from whatever was buffered.
    if (!started_) start_block(out);
    // Flushes the held-back tail; this must come before end_stream, which appends the end code to
    // the bits left pending here.
    code(true, out);
    end_stream(opt_, opt_.fixed_code ? nullptr : lit_codes_, bit_buf_, bit_count_, check_, total_in_, out);
    finished_ = true;
    return true;
}

bool fastest_compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                      const FastestOptions& options) {
    // Checked before out is cleared, so refused options leave the caller's buffer intact.
    if (!options_ok(options)) return false;
    std::vector<std::int32_t> head(options.hash_size, -static_cast<std::int32_t>(options.window_size));
    std::uint32_t lit[286], dist[30], header_bits = 0;
    std::uint8_t header[600];
    // The input must not lie inside out, since clearing and growing it would invalidate data.
    out.clear();
    out.reserve(size / 2 + 1024);
    container_header(options, out);
    if (!options.fixed_code)
        build_code(options, data, std::min(size, options.sample_size), head.data(), lit, dist, header, header_bits);
    std::uint16_t bit_buf = options.fixed_code ? 3 : 5;
    std::uint32_t bit_count = 3;
    const CoderState cs{&options, head.data(), options.fixed_code ? nullptr : lit,
                        options.fixed_code ? nullptr : dist, header, header_bits, &bit_buf, &bit_count};
    std::uint32_t index = 0;
    // The source is complete, so one final run codes it to the end without buf_; matches can reach
    // back into the caller's own memory.
    run_coder(cs, data, size, index, true, out);
    std::uint32_t check = options.format == FastestFormat::zlib ? 1 : 0;
    checksum(options.format, check, data, size);
    end_stream(options, options.fixed_code ? nullptr : lit, bit_buf, bit_count, check, size, out);
    return true;
}

}  // namespace qelfmt::deflate
