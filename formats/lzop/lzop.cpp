/*
 * Writes and reads lzop files, which store their numbers big-endian, around the LZO block coders
 * of qeldc.h. Encoder writes a checksummed header once, cuts the input into blocks of the chosen
 * size for encode_block, and ends with a zero word. Decoder collects input and run goes through
 * magic, header and blocks, consuming each part once it is complete and verified. After a file's
 * end mark it expects another magic, so concatenated files decode as one stream. An error is kept
 * in error_ and blocks later calls.
 */
#include "lzop/lzop.h"

#include <algorithm>
#include <cstring>

#include "common/stream_input.h"
#include "qeldc.h"

namespace qelfmt::lzop {
namespace {

constexpr std::uint8_t kMagic[9] = {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kAdlerData = 0x1, kAdlerCoded = 0x2, kExtraField = 0x40, kCrcData = 0x100,
                        kCrcCoded = 0x200, kMultipart = 0x400, kFilter = 0x800, kHeaderCrc = 0x1000;
constexpr std::uint32_t kOsUnix = 0x03000000;
// Caps the encoder's block size, and limits what the decoder allocates or waits for on the word of
// a length field.
constexpr std::size_t kMaxBlock = 64u << 20;

void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
    o.push_back(static_cast<std::uint8_t>(v >> 8));
    o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    put16(o, v >> 16);
    put16(o, v & 0xFFFF);
}
std::uint32_t get16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

// The library takes a signed 32-bit length, so long input goes in pieces of 1 GiB with the running
// sum carried in a. Adler-32 starts from 1, the CRC below from 0.
std::uint32_t adler(const std::uint8_t* p, std::size_t n) {
    std::uint32_t a = 1;
    while (n > 0) {
        const auto k = static_cast<std::int32_t>(std::min<std::size_t>(n, 1u << 30));
        qelsAdler32_8u(p, k, &a);
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return a;
}
std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0;
    while (n > 0) {
        const auto k = static_cast<std::int32_t>(std::min<std::size_t>(n, 1u << 30));
        qelsCRC32_8u(p, k, &c);
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return c;
}

}  // namespace

// Appends one block: plain length, coded length, checksum of the plain data, checksum of the coded
// data if compressed, then the data. Each call sets up its own coder state, so blocks do not
// depend on each other.
void encode_block(const Options& opt, const std::uint8_t* src, std::size_t n, std::vector<std::uint8_t>& out) {
    std::uint32_t state_size = 0;
    qelsEncodeLZOGetSize(opt.method, 0, &state_size);
    // Zeroed so that the table coder's output is reproducible.
    std::vector<std::uint64_t> state((state_size + 7) / 8, 0);
    // The buffer consists of 64-bit words, rounded up from the byte size, so that the state is
    // suitably aligned.
    auto* st = reinterpret_cast<QelLzoState*>(state.data());
    qelsEncodeLZOInit_8u(opt.method, 0, st);
    // Leaves room for data that grows when coded: n = 1600 gets 1600 + 100 + 64 = 1764 bytes.
    std::vector<std::uint8_t> tmp(n + n / 16 + 64);
    auto len = static_cast<std::uint32_t>(tmp.size());
    const QelStatus s = qelsEncodeLZO_8u(src, static_cast<std::uint32_t>(n), tmp.data(), &len, st);
    // A block that fails to code or does not shrink is stored as it is. Readers recognise this by
    // the two lengths being equal, so a coded block must be strictly shorter.
    const bool stored = s != qelStatusOk || len >= n;
    put32(out, static_cast<std::uint32_t>(n));
    put32(out, stored ? static_cast<std::uint32_t>(n) : len);
    put32(out, opt.crc32 ? crc(src, n) : adler(src, n));
    // Left out for stored blocks, where it would repeat the checksum before it. With n = 1000 and
    // len = 400 the data follows 16 bytes of header; stored, it follows 12.
    if (!stored) put32(out, opt.crc32 ? crc(tmp.data(), len) : adler(tmp.data(), len));
    if (stored) out.insert(out.end(), src, src + n);
    else out.insert(out.end(), tmp.begin(), tmp.begin() + len);
}

struct Encoder::State {
    Options opt;
    std::vector<std::uint8_t> block;
    bool header_done = false;
};

Encoder::Encoder(const Options& opt) : s_(new State) {
    s_->opt = opt;
    // The lower bound matters as well: with a block size of 0, write would take 0 bytes per round
    // and not end.
    s_->opt.block_size = std::clamp<std::size_t>(opt.block_size, 1, kMaxBlock);
}
Encoder::~Encoder() = default;

void Encoder::header(std::vector<std::uint8_t>& out) {
    if (s_->header_done) return;
    s_->header_done = true;
    const Options& o = s_->opt;
    out.insert(out.end(), kMagic, kMagic + 9);
    // Collected separately because the checksum covers these fields but not the magic.
    std::vector<std::uint8_t> h;
    put16(h, 0x1040);  // format version written
    put16(h, 0x20A0);  // coder version
    put16(h, 0x0940);  // version needed to extract
    h.push_back(o.method == 2 ? 2 : 1);
    h.push_back(o.method == 2 ? 1 : 3);
    // Announces both a plain and a coded checksum of one kind; this must match what encode_block
    // writes, or readers would misplace the data.
    const std::uint32_t flags = kOsUnix | (o.crc32 ? kCrcData | kCrcCoded : kAdlerData | kAdlerCoded);
    put32(h, flags);
    put32(h, o.mode);
    // The low half of the time comes first, the high half after it, each big-endian.
    put32(h, static_cast<std::uint32_t>(o.mtime));
    put32(h, static_cast<std::uint32_t>(o.mtime >> 32));
    // The length field is one byte, so longer names are cut to 255 bytes.
    const std::size_t name_len = std::min<std::size_t>(o.name.size(), 255);
    h.push_back(static_cast<std::uint8_t>(name_len));
    h.insert(h.end(), o.name.begin(), o.name.begin() + static_cast<std::ptrdiff_t>(name_len));
    // Adler-32 even when opt.crc32 is set: that option governs the block checksums, and the header
    // flag for a CRC is not set.
    const std::uint32_t check = adler(h.data(), h.size());
    out.insert(out.end(), h.begin(), h.end());
    put32(out, check);
}

// Fills the current block and codes it as soon as it is full, so between calls fewer than
// block_size bytes are pending.
void Encoder::write(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
    header(out);
    State& s = *s_;
    while (n > 0) {
        const std::size_t take = std::min(n, s.opt.block_size - s.block.size());
        s.block.insert(s.block.end(), in, in + take);
        in += take;
        n -= take;
        if (s.block.size() == s.opt.block_size) {
            encode_block(s.opt, s.block.data(), s.block.size(), out);
            s.block.clear();
        }
    }
}

void Encoder::finish(std::vector<std::uint8_t>& out) {
    header(out);
    if (!s_->block.empty()) encode_block(s_->opt, s_->block.data(), s_->block.size(), out);
    s_->block.clear();
    // A plain length of zero marks the end of the file. Empty input thus becomes a header followed
    // by this word.
    put32(out, 0);
}

std::vector<std::uint8_t> compress(const std::uint8_t* in, std::size_t n, const Options& opt) {
    std::vector<std::uint8_t> out;
    Encoder e(opt);
    e.write(in, n, out);
    e.finish(out);
    return out;
}

struct Decoder::State {
    enum class Phase { magic, header, block };
    Phase phase = Phase::magic;
    StreamInput input;
    bool finished = false;
    std::uint64_t files = 0;
    // Flags of the current file's header; they decide which checksums each block carries.
    std::uint32_t flags = 0;
    std::string name;
    std::vector<std::uint8_t> out;
    std::size_t avail() const { return input.avail(); }
    std::uint64_t offset() const { return input.offset(); }
    const std::uint8_t* at() const { return input.peek(); }
};

Decoder::Decoder() : s_(new State) {}
Decoder::~Decoder() = default;
const std::string& Decoder::name() const { return s_->name; }

// True means no error so far, not that the file is complete; finish tests that.
bool Decoder::feed(const std::uint8_t* in, std::size_t n, const Sink& sink) {
    if (!error_.empty()) return false;
    s_->input.append(in, n);
    return run(sink);
}

bool Decoder::finish(const Sink& sink) {
    if (!error_.empty()) return false;
    s_->finished = true;
    if (!run(sink)) return false;
    // The input must end right after an end mark, with at least one file read, so empty input is
    // an error.
    if (s_->phase != State::Phase::magic || s_->avail() != 0 || s_->files == 0) {
        error_ = (s_->files == 0 && s_->phase == State::Phase::magic ? std::string("not an lzop file")
                                                                      : std::string("unexpected end of input")) +
                 " at byte " + std::to_string(s_->offset());
        return false;
    }
    return true;
}

bool Decoder::run(const Sink& sink) {
    State& s = *s_;
    auto corrupt = [&](const std::string& what) {
        error_ = what + " at byte " + std::to_string(s.offset());
        return false;
    };
    // For an element that is not complete yet: returns to the caller for more input, or fails once
    // finish has said there is none.
    auto wait = [&] { return s.finished ? corrupt("unexpected end of input") : true; };
    while (true) {
        switch (s.phase) {
            case State::Phase::magic:
                // No bytes at all between files is a regular place to stop, so this does not go
                // through wait.
                if (s.avail() == 0) return true;
                if (s.avail() < 9) return wait();
                if (std::memcmp(s.at(), kMagic, 9) != 0) return corrupt("not an lzop file");
                s.input.skip(9);
                s.phase = State::Phase::header;
                break;
            // Parses from the start on every attempt and consumes nothing until the whole header
            // is there. p is the offset of the next field, and each read is preceded by a length
            // check.
            case State::Phase::header: {
                const std::uint8_t* h = s.at();
                const std::size_t a = s.avail();
                if (a < 6) return wait();
                const std::uint32_t version = get16(h);
                std::size_t p = 6;
                if (version >= 0x0940) {
                    if (a < p + 2) return wait();
                    if (get16(h + 4) > 0x1040) return corrupt("lzop file needs a newer version");
                } else {
                    // Headers before version 0x0940 lack the "version needed" field, so the method
                    // follows at offset 4 instead of 6. They also have no level byte and no high
                    // half of the time.
                    p = 4;
                }
                if (version < 0x0900) return corrupt("unsupported lzop version");
                if (a < p + 2 + (version >= 0x0940 ? 1 : 0) + 4) return wait();
                const std::uint8_t method = h[p];
                p += version >= 0x0940 ? 2 : 1;
                if (method < 1 || method > 3) return corrupt("unsupported lzop method");
                const std::uint32_t flags = get32(h + p);
                p += 4;
                if (flags & kFilter) p += 4;
                p += 8 + (version >= 0x0940 ? 4 : 0);  // mode, mtime
                if (a < p + 1) return wait();
                const std::size_t name_len = h[p];
                p += 1;
                // The name and the checksum behind it must both be present.
                if (a < p + name_len + 4) return wait();
                const std::string name(reinterpret_cast<const char*>(h + p), name_len);
                p += name_len;
                const std::uint32_t want = get32(h + p);
                // Covers everything from after the magic up to the checksum. Unlike the encoder's
                // output, a file may use a CRC here.
                const std::uint32_t got = (flags & kHeaderCrc) ? crc(h, p) : adler(h, p);
                if (want != got) return corrupt("lzop header checksum mismatch");
                p += 4;
                if (flags & kExtraField) {
                    if (a < p + 4) return wait();
                    const std::size_t extra = get32(h + p);
                    if (extra > kMaxBlock) return corrupt("corrupt lzop header");
                    // The extra field is a length, its data and four more bytes, stepped over as a
                    // whole.
                    if (a < p + 4 + extra + 4) return wait();
                    p += 4 + extra + 4;
                }
                if (flags & kMultipart) return corrupt("multipart lzop files are not supported");
                // Stored after the checks have passed, so name() does not change on a header that
                // is rejected or still incomplete.
                s.flags = flags;
                s.name = name;
                s.input.skip(p);
                s.phase = State::Phase::block;
                break;
            }
            case State::Phase::block: {
                const std::uint8_t* b = s.at();
                const std::size_t a = s.avail();
                if (a < 4) return wait();
                const std::uint32_t dst_len = get32(b);
                if (dst_len == 0) {
                    s.input.skip(4);
                    ++s.files;
                    s.phase = State::Phase::magic;
                    break;
                }
                if (dst_len > kMaxBlock) return corrupt("lzop block too large");
                if (a < 8) return wait();
                const std::uint32_t src_len = get32(b + 4);
                // Equal lengths mean a stored block and a smaller src_len a compressed one; a
                // larger one is not valid.
                if (src_len > dst_len) return corrupt("corrupt lzop block sizes");
                const bool data_check = s.flags & (kAdlerData | kCrcData);
                // Present for compressed blocks only, as encode_block writes it. With both
                // checksums flagged, src_len = 400 and dst_len = 1000 give head = 16; a stored
                // block gives 12.
                const bool coded_check = src_len < dst_len && (s.flags & (kAdlerCoded | kCrcCoded));
                const std::size_t head = 8 + (data_check ? 4 : 0) + (coded_check ? 4 : 0);
                if (a < head + src_len) return wait();
                const std::uint8_t* data = b + head;
                std::size_t cp = 8;
                std::uint32_t data_sum = 0;
                if (data_check) {
                    data_sum = get32(b + cp);
                    cp += 4;
                }
                if (coded_check) {
                    const std::uint32_t want = get32(b + cp);
                    // Verified before decoding, so damaged data is reported without running the
                    // decoder on it.
                    const std::uint32_t got = (s.flags & kCrcCoded) ? crc(data, src_len) : adler(data, src_len);
                    if (want != got) return corrupt("lzop block checksum mismatch");
                }
                // A stored block goes to the sink straight from the input buffer, without a copy.
                const std::uint8_t* out = data;
                if (src_len < dst_len) {
                    s.out.resize(dst_len);
                    std::uint32_t produced = dst_len;
                    const QelStatus st = qelsDecodeLZOSafe_8u(data, src_len, s.out.data(), &produced);
                    // The decoded length must match the header exactly; a shorter result is an
                    // error too.
                    if (st != qelStatusOk || produced != dst_len) return corrupt("corrupt lzop block");
                    out = s.out.data();
                }
                // Checked on the plain data after decoding. For a stored block this is the one
                // checksum there is.
                if (data_check) {
                    const std::uint32_t got = (s.flags & kCrcData) ? crc(out, dst_len) : adler(out, dst_len);
                    if (got != data_sum) return corrupt("lzop data checksum mismatch");
                }
                sink(out, dst_len);
                // Follows the sink call because out may point into the input buffer.
                s.input.skip(head + src_len);
                break;
            }
        }
    }
}

bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error) {
    return decompress_with<Decoder>(in, n, out, error);
}

}  // namespace qelfmt::lzop
