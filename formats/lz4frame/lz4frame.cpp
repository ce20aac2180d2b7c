/*
 * Writes and parses LZ4 frames as byte streams around the block coders of qeldc.h. On the way out,
 * Encoder gathers input into full blocks behind a history window of up to 64 KiB, and encode_block
 * turns each into a size word, data and an optional checksum; the header precedes the first block
 * and finish adds the end mark. On the way in, Decoder appends input to a StreamInput, and run
 * steps through phases that wait until an element is complete, so input may be split anywhere. The
 * first error stays in error_ and makes later calls fail at once.
 */
#include "lz4frame/lz4frame.h"

#include <algorithm>
#include <cstring>

#include "common/stream_input.h"
#include "qeldc.h"

namespace qelfmt::lz4frame {
namespace {

constexpr std::uint32_t kMagic = 0x184D2204u;
constexpr std::uint32_t kLegacyMagic = 0x184C2102u;
constexpr std::uint32_t kLegacyBlock = 8u << 20;
// LZ4 match offsets are 16 bits wide, so history further back than this cannot be referenced.
constexpr std::size_t kWindow = 65536;

// Low byte first: 0x184D2204 is written as 04 22 4D 18.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Upper bound for a coded block: one token, n literals, and the length bytes needed once a literal
// run reaches 15. The division gives 0 for n = 14, 1 for n = 15 and 2 for n = 270; 16 bytes are
// spare. The decoder also uses it to reject impossible legacy block sizes.
std::size_t worst_case(std::size_t n) { return 1 + n + (n + 240) / 255 + 16; }

// Scratch tables of the block encoders, aligned for their 32-bit entries.
struct Tables {
    std::vector<std::uint32_t> fast = std::vector<std::uint32_t>(4096);
    std::vector<std::uint32_t> hc_hash, hc_chain;
    // The high-compression tables take 384 KiB together, so they are allocated on first use and
    // then kept for the following blocks.
    void ensure_hc() {
        if (hc_hash.empty()) {
            hc_hash.resize(32768);
            hc_chain.resize(65536);
        }
    }
};

// Codes n bytes at src (with `window` bytes of history directly before it
// when linked) and appends the frame block: size word, data, checksum.
void encode_block(const Options& opt, Tables& t, const std::uint8_t* src, std::size_t n, std::size_t window,
                  std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> tmp(worst_case(n));
    // Goes into the encoders as the capacity of tmp and comes back as the coded size.
    auto len = static_cast<std::int32_t>(tmp.size());
    const auto sn = static_cast<std::int32_t>(n);
    QelStatus s;
    // A positive hc_level takes precedence over acceleration.
    if (opt.hc_level > 0) {
        t.ensure_hc();
        QelLz4HcTables hc{t.hc_hash.data(), t.hc_chain.data()};
        qelsEncodeLZ4HCHashTableInit_8u(&hc);
        std::int32_t covered = sn;
        s = qelsEncodeLZ4HC_8u(src, static_cast<std::int32_t>(window), &covered, tmp.data(), &len, &hc,
                               window ? src - window : nullptr, static_cast<std::int32_t>(window), opt.hc_level);
        // The encoder reports in covered how much source it coded. A block coded only in part
        // counts as a failure and is stored raw below.
        if (s == qelStatusOk && covered != sn) s = qelStatusError;
    } else if (window > 0) {
        auto* table = reinterpret_cast<std::int32_t*>(t.fast.data());
        // The table must be initialised before the window is loaded into it; this happens for each
        // block, because the window has moved since the last one.
        qelsEncodeLZ4DictHashTableInit_8u(table, 1);
        qelsEncodeLZ4LoadDict_8u(table, src - window, static_cast<std::int32_t>(window));
        s = qelsEncodeLZ4Dict_8u(src, static_cast<std::int32_t>(window), sn, tmp.data(), &len, table, src - window,
                                 static_cast<std::int32_t>(window));
    } else if (opt.acceleration > 1) {
        s = qelsEncodeLZ4Fast_8u(src, sn, tmp.data(), &len, reinterpret_cast<std::uint8_t*>(t.fast.data()),
                                 opt.acceleration);
    } else {
        s = qelsEncodeLZ4_8u(src, sn, tmp.data(), &len, reinterpret_cast<std::uint8_t*>(t.fast.data()));
    }
    // A coder failure is not an error for the caller: the block is stored raw, as it is when
    // coding saves nothing. With n = 100 and len = 100 the block is raw and its size word is
    // 0x80000064, bit 31 being the raw flag.
    const bool raw = s != qelStatusOk || static_cast<std::size_t>(len) >= n;
    const std::uint8_t* data = raw ? src : tmp.data();
    const std::size_t size = raw ? n : static_cast<std::size_t>(len);
    put32(out, static_cast<std::uint32_t>(size) | (raw ? 0x80000000u : 0));
    out.insert(out.end(), data, data + size);
    // The checksum covers the data as stored in the frame, coded or raw, but not the size word.
    if (opt.block_checksum) put32(out, Xxh32::hash(data, size));
}

}  // namespace

// Each step of id multiplies the size by four: 4 gives 1 << 16 (64 KiB), 7 gives 1 << 22 (4 MiB).
std::size_t block_size(int id) { return std::size_t{1} << (8 + 2 * id); }

// The window of 0 means that opt.linked has no effect here and that nothing before src is read.
void encode_independent_block(const Options& opt, const std::uint8_t* src, std::size_t n,
                              std::vector<std::uint8_t>& out) {
    Tables t;
    encode_block(opt, t, src, n, 0, out);
}

struct Encoder::State {
    Options opt;
    Tables tables;
    std::vector<std::uint8_t> buf;  // [history window][current block]
    // window counts the valid history bytes that end right where the current block starts, at most
    // kWindow; fill counts the bytes collected in the block.
    std::size_t window = 0, fill = 0;
    Xxh32 content;
    bool header_done = false;
};

Encoder::Encoder(const Options& opt) : s_(new State) {
    s_->opt = opt;
    // The clamped id sizes the buffer, sets the flush threshold and goes into the header, so all
    // three agree even for an id out of range.
    s_->opt.block_size_id = std::clamp(opt.block_size_id, 4, 7);
    s_->buf.resize(kWindow + block_size(s_->opt.block_size_id));
}
Encoder::~Encoder() = default;

// Writes the header once. Every public method that emits data calls it first, so calling it
// directly is optional.
void Encoder::header(std::vector<std::uint8_t>& out) {
    if (s_->header_done) return;
    s_->header_done = true;
    put32(out, kMagic);
    // 0x40 is format version 1 in the top two bits, and 0x20 marks independent blocks, hence the
    // inverted test. The default options give 0x40 | 0x20 | 0x04 = 0x64, followed by 0x70 for
    // block size id 7.
    const std::uint8_t flg = static_cast<std::uint8_t>(0x40 | (s_->opt.linked ? 0 : 0x20) |
                                                       (s_->opt.block_checksum ? 0x10 : 0) |
                                                       (s_->opt.content_checksum ? 0x04 : 0));
    const std::uint8_t desc[2] = {flg, static_cast<std::uint8_t>(s_->opt.block_size_id << 4)};
    out.insert(out.end(), desc, desc + 2);
    // The header checksum is the second-lowest byte of the hash over the two descriptor bytes; the
    // magic number is not covered.
    out.push_back(static_cast<std::uint8_t>((Xxh32::hash(desc, 2) >> 8) & 0xFF));
}

void Encoder::flush_block(std::vector<std::uint8_t>& out) {
    State& s = *s_;
    // Lets finish call this unconditionally: when the input ended exactly on a block boundary, no
    // empty block is written.
    if (s.fill == 0) return;
    std::uint8_t* block = s.buf.data() + kWindow;
    // The content checksum runs over the uncompressed bytes, in stream order.
    s.content.update(block, s.fill);
    encode_block(s.opt, s.tables, block, s.fill, s.opt.linked ? s.window : 0, out);
    if (s.opt.linked) {
        // Keep the last 64 KiB of the stream right before the next block.
        const std::size_t total = s.window + s.fill;
        const std::size_t keep = std::min(total, kWindow);
        // Shifts the history by fill bytes. With a full window and fill = 100, the oldest 100
        // bytes drop out and the block's 100 bytes become the newest. Source and destination
        // overlap then, hence memmove. On a first block of 1000 bytes, keep is just 1000.
        std::memmove(s.buf.data() + kWindow - keep, block + s.fill - keep, keep);
        s.window = keep;
    }
    s.fill = 0;
}

// Produces output only when a block fills up; the rest waits in buf. The header is written even
// for n = 0.
void Encoder::write(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
    header(out);
    const std::size_t bs = block_size(s_->opt.block_size_id);
    while (n > 0) {
        // With 64 KiB blocks, fill = 65000 and n = 1000, this takes 536 bytes, flushes, and leaves
        // 464 in the next block. A full block is flushed at once, so fill stays below bs between
        // rounds and take is at least 1.
        const std::size_t take = std::min(n, bs - s_->fill);
        std::memcpy(s_->buf.data() + kWindow + s_->fill, in, take);
        s_->fill += take;
        in += take;
        n -= take;
        if (s_->fill == bs) flush_block(out);
    }
}

// coded must already be in the form encode_independent_block makes, as it is appended unchanged.
// Calls must follow stream order, because the content checksum depends on it. The history window
// is not advanced, so the blocks have to be independent.
void Encoder::put_coded_block(const std::uint8_t* content, std::size_t n, const std::vector<std::uint8_t>& coded,
                              std::vector<std::uint8_t>& out) {
    header(out);
    s_->content.update(content, n);
    out.insert(out.end(), coded.begin(), coded.end());
}

// The order is fixed by the format: remaining data, a zero size word as end mark, then the content
// checksum. Empty input still gives a complete frame without blocks.
void Encoder::finish(std::vector<std::uint8_t>& out) {
    header(out);
    flush_block(out);
    put32(out, 0);
    if (s_->opt.content_checksum) put32(out, s_->content.digest());
}

std::vector<std::uint8_t> compress(const std::uint8_t* in, std::size_t n, const Options& opt) {
    std::vector<std::uint8_t> out;
    Encoder e(opt);
    e.write(in, n, out);
    e.finish(out);
    return out;
}

struct Decoder::State {
    // A frame runs magic, descriptor, then block_size and block in turn until the end mark, then
    // content_checksum if enabled, and back to magic. skippable also returns to magic;
    // legacy_block lasts until another magic number turns up.
    enum class Phase { magic, descriptor, block_size, block, content_checksum, skippable, legacy_block };
    Phase phase = Phase::magic;
    StreamInput input;
    // Set by finish. It turns "wait for more bytes" into an error for an element that is cut
    // short.
    bool finished = false;
    // Skippable frames are not counted.
    std::uint64_t frames = 0;
    // Frame parameters.
    bool linked = false, block_checksum = false, content_checksum = false, has_size = false;
    std::uint64_t content_size = 0, produced = 0;
    std::size_t max_block = 0;
    // The size word as read, bit 31 (raw block) included, kept because the block's data may arrive
    // in a later call.
    std::uint32_t block_word = 0;
    std::uint64_t skip = 0;
    Xxh32 content;
    std::vector<std::uint8_t> out;  // [history window][block]
    std::size_t window = 0;

    std::size_t avail() const { return input.avail(); }
    std::uint64_t offset() const { return input.offset(); }
    const std::uint8_t* at() const { return input.peek(); }
};

Decoder::Decoder() : s_(new State) {}
Decoder::~Decoder() = default;
std::uint64_t Decoder::frames() const { return s_->frames; }

// Returns true also when more input is needed; whether the stream is complete is decided in
// finish.
bool Decoder::feed(const std::uint8_t* in, std::size_t n, const Sink& sink) {
    if (!error_.empty()) return false;
    s_->input.append(in, n);
    return run(sink);
}

bool Decoder::finish(const Sink& sink) {
    if (!error_.empty()) return false;
    s_->finished = true;
    if (!run(sink)) return false;
    State& s = *s_;
    // Legacy frames have no end mark, so the end of input on a block boundary is a proper end.
    if (s.phase == State::Phase::legacy_block && s.avail() == 0) return true;
    // Otherwise the input must end between frames with at least one frame decoded. Empty input, or
    // skippable frames alone, therefore fail as "not an LZ4 frame".
    if (s.phase != State::Phase::magic || s.avail() != 0 || s.frames == 0) {
        error_ = (s.frames == 0 && s.phase == State::Phase::magic ? std::string("not an LZ4 frame")
                                                                   : std::string("unexpected end of input")) +
                 " at byte " + std::to_string(s.offset());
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
    // Passes decoded bytes to the sink. The pointer is into the reused output buffer, so its
    // contents last only until the next block is decoded.
    auto emit = [&](const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        if (s.content_checksum) s.content.update(p, n);
        s.produced += n;
        sink(p, n);
    };
    while (true) {
        switch (s.phase) {
            case State::Phase::magic: {
                // Returns true even after the end of input; finish looks at the leftover bytes
                // itself.
                if (s.avail() < 4) return true;
                const std::uint32_t m = get32(s.at());
                if (m == kMagic) {
                    s.input.skip(4);
                    s.phase = State::Phase::descriptor;
                } else if ((m & 0xFFFFFFF0u) == 0x184D2A50u) {
                    if (s.avail() < 8) return s.finished ? corrupt("truncated skippable frame") : true;
                    s.skip = get32(s.at() + 4);
                    s.input.skip(8);
                    s.phase = State::Phase::skippable;
                } else if (m == kLegacyMagic) {
                    s.input.skip(4);
                    s.out.resize(kLegacyBlock);
                    // Counted at its start, because there is no end mark at which to count it.
                    ++s.frames;
                    s.phase = State::Phase::legacy_block;
                } else {
                    return corrupt("not an LZ4 frame");
                }
                break;
            }
            case State::Phase::skippable: {
                // Drops whatever has arrived instead of waiting for the whole frame, whose 32-bit
                // length could otherwise mean buffering up to 4 GiB.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.skip, s.avail()));
                s.input.skip(n);
                s.skip -= n;
                if (s.skip > 0) return s.finished ? corrupt("truncated skippable frame") : true;
                s.phase = State::Phase::magic;
                break;
            }
            case State::Phase::descriptor: {
                if (s.avail() < 2) return s.finished ? corrupt("truncated frame header") : true;
                const std::uint8_t flg = s.at()[0], bd = s.at()[1];
                // Two flag bytes and the checksum byte, plus 8 for a content size and 4 for a
                // dictionary id: 3 to 15 bytes. This is why two bytes must be present before the
                // length is known.
                const std::size_t len = 3 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0);
                if (s.avail() < len) return s.finished ? corrupt("truncated frame header") : true;
                if ((flg >> 6) != 1) return corrupt("unsupported frame version");
                if ((flg & 0x02) || (bd & 0x8F)) return corrupt("reserved frame header bits set");
                const int id = (bd >> 4) & 7;
                if (id < 4) return corrupt("unsupported block size");
                // Covers all descriptor bytes except the checksum byte itself.
                if (((Xxh32::hash(s.at(), len - 1) >> 8) & 0xFF) != s.at()[len - 1])
                    return corrupt("frame header checksum mismatch");
                if (flg & 0x01) return corrupt("frames needing a dictionary are not supported");
                s.linked = !(flg & 0x20);
                s.block_checksum = (flg & 0x10) != 0;
                s.content_checksum = (flg & 0x04) != 0;
                s.has_size = (flg & 0x08) != 0;
                s.content_size = 0;
                if (s.has_size)
                    for (int i = 7; i >= 0; --i) s.content_size = (s.content_size << 8) | s.at()[2 + i];
                s.max_block = block_size(id);
                s.out.resize(kWindow + s.max_block);
                // Frames may follow each other, so history, byte count and checksum start afresh;
                // no frame refers to data of the one before.
                s.window = 0;
                s.produced = 0;
                s.content.reset();
                s.input.skip(len);
                s.phase = State::Phase::block_size;
                break;
            }
            case State::Phase::block_size: {
                if (s.avail() < 4) return s.finished ? corrupt("unexpected end of input") : true;
                s.block_word = get32(s.at());
                s.input.skip(4);
                if (s.block_word == 0) {
                    if (s.has_size && s.produced != s.content_size) return corrupt("content size mismatch");
                    s.phase = s.content_checksum ? State::Phase::content_checksum : State::Phase::magic;
                    // With a content checksum the frame is counted after that has been verified.
                    if (!s.content_checksum) ++s.frames;
                    break;
                }
                // The limit applies to raw and coded blocks alike, and it bounds both the input
                // buffered for a block and the raw copy into out.
                if ((s.block_word & 0x7FFFFFFFu) > s.max_block) return corrupt("block larger than the block size");
                s.phase = State::Phase::block;
                break;
            }
            case State::Phase::block: {
                const std::size_t size = s.block_word & 0x7FFFFFFFu;
                const std::size_t need = size + (s.block_checksum ? 4 : 0);
                if (s.avail() < need) return s.finished ? corrupt("unexpected end of input") : true;
                const std::uint8_t* data = s.at();
                // Checked on the stored bytes, before they are decoded.
                if (s.block_checksum && Xxh32::hash(data, size) != get32(data + size))
                    return corrupt("block checksum mismatch");
                std::uint8_t* dst = s.out.data() + kWindow;
                std::size_t produced = size;
                if (s.block_word & 0x80000000u) {
                    std::memcpy(dst, data, size);
                } else {
                    std::int32_t src_len = static_cast<std::int32_t>(size);
                    std::int32_t cap = static_cast<std::int32_t>(s.max_block);
                    // The history lies directly before dst. Null is passed for independent blocks
                    // and for the first block of a frame.
                    const std::uint8_t* dict = s.linked && s.window ? dst - s.window : nullptr;
                    const QelStatus st = qelsDecodeLZ4Dict_8u(data, &src_len, s.out.data(), static_cast<std::int32_t>(kWindow),
                                                              &cap, dict, static_cast<std::int32_t>(s.linked ? s.window : 0));
                    // The decoder must use up exactly the bytes the size word announced; cap now
                    // holds the decoded length.
                    if (st != qelStatusOk || static_cast<std::size_t>(src_len) != size) return corrupt("corrupt block");
                    produced = static_cast<std::size_t>(cap);
                }
                emit(dst, produced);
                if (s.linked) {
                    // Raw blocks enter the history too, since later blocks refer to decoded
                    // content however it was stored.
                    const std::size_t keep = std::min(s.window + produced, kWindow);
                    std::memmove(s.out.data() + kWindow - keep, dst + produced - keep, keep);
                    s.window = keep;
                }
                // Consumed last, because data points into the input buffer until here.
                s.input.skip(need);
                s.phase = State::Phase::block_size;
                break;
            }
            case State::Phase::content_checksum: {
                if (s.avail() < 4) return s.finished ? corrupt("unexpected end of input") : true;
                if (get32(s.at()) != s.content.digest()) return corrupt("content checksum mismatch");
                s.input.skip(4);
                ++s.frames;
                s.phase = State::Phase::magic;
                break;
            }
            case State::Phase::legacy_block: {
                if (s.avail() < 4) {
                    if (s.finished && s.avail() != 0) return corrupt("unexpected end of input");
                    return true;
                }
                const std::uint32_t word = get32(s.at());
                // A magic number in place of a size ends the legacy frame. It is left in the input
                // for the magic phase to read. It cannot be mistaken for a size: these values
                // exceed 400 million, while the largest accepted size is 8421522.
                if (word == kMagic || word == kLegacyMagic || (word & 0xFFFFFFF0u) == 0x184D2A50u) {
                    s.phase = State::Phase::magic;
                    break;
                }
                if (word > worst_case(kLegacyBlock)) return corrupt("corrupt legacy block");
                if (s.avail() < 4 + word) return s.finished ? corrupt("unexpected end of input") : true;
                std::int32_t src_len = static_cast<std::int32_t>(word);
                std::int32_t cap = static_cast<std::int32_t>(kLegacyBlock);
                const QelStatus st = qelsDecodeLZ4Dict_8u(s.at() + 4, &src_len, s.out.data(), 0, &cap,
                                                          nullptr, 0);
                if (word == 0 || st != qelStatusOk || src_len != static_cast<std::int32_t>(word))
                    return corrupt("corrupt legacy block");
                // May still be set from an earlier frame in the same input; emit would then hash
                // data that has no checksum.
                s.content_checksum = false;
                emit(s.out.data(), static_cast<std::size_t>(cap));
                s.input.skip(4 + word);
                break;
            }
        }
    }
}

bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error) {
    return decompress_with<Decoder>(in, n, out, error);
}

}  // namespace qelfmt::lz4frame
