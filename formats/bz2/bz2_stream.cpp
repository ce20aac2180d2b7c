/*
 * Writes and reads bzip2 streams around the library's coding stages. For compression,
 * BlockSplitter run-length codes the input into blocks, encode_block turns each into bits that
 * start at bit 0, and StreamWriter joins these at whatever bit position the stream has reached.
 * Blocks are thus coded independently but must be written in order, since the stream's CRC depends
 * on it. Decompressor works the other way as a state machine that can pause for input. It collects
 * a block's Huffman symbols, then passes them to a handler or has expand_block turn them into
 * bytes.
 */
#include "bz2_stream.h"

#include <algorithm>
#include <cstring>

#include "common/stream_input.h"
#include "qeldc.h"

namespace qelfmt::bz2 {
namespace {

// Each 48-bit marker is kept as two 24-bit halves, the most one put call can take. The digits are
// those of pi for a block and of its square root for the end of the stream.
constexpr std::uint32_t kBlockMagicHi = 0x314159, kBlockMagicLo = 0x265359;
constexpr std::uint32_t kEndMagicHi = 0x177245, kEndMagicLo = 0x385090;

// Rotates left by one bit before mixing in the block's CRC, so the result depends on block order.
// With a block CRC of 0, 0x80000001 becomes 0x00000003. Writer and reader share this function and
// therefore agree.
std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block) {
    return ((combined << 1) | (combined >> 31)) ^ block;
}

// Most-significant-bit-first writer with the same accumulator convention as
// the library's Huffman stage, so both can write into one buffer in turn.
struct BitWriter {
    std::uint8_t* dst;
    std::size_t pos = 0;
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    // Pending bits sit at the top of acc. Whole bytes are moved out before the new bits go in, so
    // at most 7 remain and 7 + 24 still fit in 32. v must have no bits set above its width,
    // because it is ORed in.
    void put(std::uint32_t v, int bits) {  // bits <= 24
        while (count >= 8) {
            dst[pos++] = static_cast<std::uint8_t>(acc >> 24);
            acc <<= 8;
            count -= 8;
        }
        count += bits;
        acc |= v << (32 - count);
    }
    void put32(std::uint32_t v) {
        put(v >> 16, 16);
        put(v & 0xFFFF, 16);
    }
    // Since put drains only before adding, up to three whole bytes can still be waiting after the
    // last one. This leaves 0 to 7 bits behind.
    void flush_whole_bytes() {
        while (count >= 8) {
            dst[pos++] = static_cast<std::uint8_t>(acc >> 24);
            acc <<= 8;
            count -= 8;
        }
    }
};

}  // namespace

// The limit counts bytes after run-length coding, so level 9 gives 899981. The level must be 1 to
// 9, as it is also written as a single digit in the stream header.
BlockSplitter::BlockSplitter(int level) : limit_(static_cast<std::size_t>(level) * 100000 - 19) { reset(); }

// The block's buffer is allocated when bytes arrive, not when the previous
// block is taken: a stream's last block then leaves no unused buffer behind.
void BlockSplitter::reset() {
    block_ = RawBlock{};
    // The run-length state starts again with each block, so no run crosses from one block into the
    // next and each can be decoded by itself.
    qelsEncodeRLEInit_BZ2_8u(reinterpret_cast<QelRleEncodeState*>(state_));
    rle_len_ = 0;
}

// Returns how many bytes went into the block. Fewer than n means the block is full: the caller
// must take it and offer the rest again.
std::size_t BlockSplitter::add(const std::uint8_t* in, std::size_t n) {
    if (block_.rle.size() < limit_) block_.rle.resize(limit_);
    std::size_t taken = 0;
    while (taken < n) {
        // One byte stays free for the count byte the flush may write.
        const std::size_t room = limit_ - 1 - rle_len_;
        if (room == 0) break;
        const std::uint8_t* src = in + taken;
        // The library counts in signed 32 bits, so larger inputs go in by pieces of at most 1 GiB.
        const std::size_t piece = n - taken < (1u << 30) ? n - taken : (1u << 30);
        std::int32_t left = static_cast<std::int32_t>(piece);
        std::int32_t cap = static_cast<std::int32_t>(room);
        const QelStatus s = qelsEncodeRLE_BZ2_8u(&src, &left, block_.rle.data() + rle_len_, &cap,
                                                 reinterpret_cast<QelRleEncodeState*>(state_));
        const std::size_t used = piece - static_cast<std::size_t>(left);
        // The CRC covers the source bytes before run-length coding, and only those the encoder
        // consumed. The rest will be offered again for the next block.
        if (used > 0) qelsCRC32_BZ2_8u(in + taken, static_cast<std::int32_t>(used), &block_.crc);
        rle_len_ += static_cast<std::size_t>(cap);
        taken += used;
        block_.source_bytes += used;
        // A call that succeeds without consuming anything also ends the loop, which would
        // otherwise repeat forever.
        if (s == qelStatusDstSizeShort || (s == qelStatusOk && used == 0)) break;
    }
    return taken;
}

RawBlock BlockSplitter::take() {
    // The buffer may still be unallocated if nothing was added, and the flush needs somewhere to
    // write.
    if (block_.rle.size() < limit_) block_.rle.resize(limit_);
    auto* st = reinterpret_cast<QelRleEncodeState*>(state_);
    std::int32_t cap = 1;
    // A run's count byte can be written only once the run has ended, and the end of the block ends
    // it. This uses the byte that add kept free.
    qelsEncodeRLEFlush_BZ2_8u(block_.rle.data() + rle_len_, &cap, st);
    rle_len_ += static_cast<std::size_t>(cap);
    // Read after the flush, because the count byte is part of the block and may be a value that
    // occurs nowhere else in it.
    qelsRLEGetInUseTable_8u(block_.in_use, st);
    block_.rle.resize(rle_len_);
    RawBlock out = std::move(block_);
    reset();
    return out;
}

// Runs one block through the transform, move-to-front, zero-run and Huffman stages. It uses only
// its arguments and local memory. The result goes to out at the very end, so a failure leaves out
// untouched.
bool encode_block(const RawBlock& block, EncodedBlock* out, std::string* error) {
    const auto n = static_cast<std::int32_t>(block.rle.size());
    auto fail = [&](const char* what, int status) {
        if (error) *error = std::string(what) + " failed with status " + std::to_string(status);
        return false;
    };
    if (n < 1) return fail("empty block", 0);
    std::int32_t buf_size = 0;
    QelStatus s = qelsBWTFwdGetSize_8u(n, &buf_size);
    if (s != qelStatusOk) return fail("transform size query", s);
    ScratchVector<std::uint8_t> work(static_cast<std::size_t>(buf_size) + 64);
    ScratchVector<std::uint8_t> last(static_cast<std::size_t>(n));
    std::int32_t primary = 0;
    s = qelsBWTFwd_8u(block.rle.data(), last.data(), n, &primary, work.data());
    if (s != qelStatusOk) return fail("transform", s);
    // Move-to-front from ranks that put the values in use first, in byte
    // order, codes the transform's bytes exactly as it would code them
    // reduced to 0..dict-1 from the identity, without the reduction pass.
    QelMtfState mtf;
    // If only 'a' and 'b' occur, they get ranks 0 and 1 and dict is 2. The unused values fill the
    // ranks from 2 up, which keeps the table a full permutation though they are never looked up.
    int dict = 0;
    for (int v = 0; v < 256; ++v)
        if (block.in_use[v]) mtf.table[v] = static_cast<std::uint8_t>(dict++);
    for (int v = 0, next = dict; v < 256; ++v)
        if (!block.in_use[v]) mtf.table[v] = static_cast<std::uint8_t>(next++);
    ScratchVector<std::uint8_t> ranks(static_cast<std::size_t>(n));
    s = qelsMTFFwd_8u(last.data(), ranks.data(), n, &mtf);
    if (s != qelStatusOk) return fail("move-to-front", s);
    // Coding zero runs never makes the data longer, so n symbols are enough, with one more for the
    // end of the block.
    ScratchVector<std::uint16_t> symbols(static_cast<std::size_t>(n) + 1);
    std::uint32_t freq[258] = {};
    const std::uint8_t* rp = ranks.data();
    std::int32_t left = n, written = n;
    s = qelsEncodeZ1Z2_BZ2_8u16u(&rp, &left, symbols.data(), &written, freq);
    if (s != qelStatusOk || left != 0) return fail("zero-run coding", s);
    // There are two run symbols, one symbol for each rank from 1 to dict - 1, and the end symbol.
    // With dict = 2 the alphabet has 4 symbols, and 3 marks the end.
    const int alphabet = dict + 2;
    symbols[static_cast<std::size_t>(written)] = static_cast<std::uint16_t>(alphabet - 1);
    // The end symbol has to be counted before the tables are designed, as it needs a code like the
    // others.
    freq[alphabet - 1] += 1;
    const std::int32_t count = written + 1;

    std::int32_t state_size = 0;
    qelsEncodeHuffGetSize_BZ2_16u8u(count, &state_size);
    std::vector<std::uint64_t> state_mem((static_cast<std::size_t>(state_size) + 7) / 8);
    auto* st = reinterpret_cast<QelBz2HuffEncodeState*>(state_mem.data());
    s = qelsEncodeHuffInit_BZ2_16u8u(alphabet, freq, symbols.data(), count, st);
    if (s != qelStatusOk) return fail("table design", s);

    // Room for the worst case, left uncleared; only the coded bytes are
    // copied out.
    ScratchVector<std::uint8_t> coded(static_cast<std::size_t>(count) * 17 / 8 + 65536);
    BitWriter w{coded.data()};
    w.put(kBlockMagicHi, 24);
    w.put(kBlockMagicLo, 24);
    w.put32(block.crc);
    // This is the flag for randomised blocks; the reader below refuses blocks that have it set.
    w.put(0, 1);
    w.put(static_cast<std::uint32_t>(primary), 24);
    // The values in use are stored in two levels: one bit for each range of 16 values, then 16
    // bits for each range that is not empty. If only 'a' (0x61) occurs, the ranges are 0x0200 and
    // the single map is 0x4000.
    std::uint32_t ranges = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 16; ++k)
            if (block.in_use[r * 16 + k]) ranges |= 0x8000u >> r;
    w.put(ranges, 16);
    for (int r = 0; r < 16; ++r) {
        if (!(ranges & (0x8000u >> r))) continue;
        std::uint32_t bits = 0;
        for (int k = 0; k < 16; ++k)
            if (block.in_use[r * 16 + k]) bits |= 0x8000u >> k;
        w.put(bits, 16);
    }
    std::int32_t cap = static_cast<std::int32_t>(coded.size() - w.pos);
    // The library carries on from the bits pending in w and leaves its own there. cap is the room
    // going in and the bytes written coming out, so w.pos has to advance by it after each call.
    s = qelsPackHuffContext_BZ2_16u8u(&w.acc, &w.count, coded.data() + w.pos, &cap, st);
    if (s != qelStatusOk) return fail("code-table description", s);
    w.pos += static_cast<std::size_t>(cap);
    const std::uint16_t* sp = symbols.data();
    std::int32_t sleft = count;
    cap = static_cast<std::int32_t>(coded.size() - w.pos);
    s = qelsEncodeHuff_BZ2_16u8u(&w.acc, &w.count, &sp, &sleft, coded.data() + w.pos, &cap, st);
    if (s != qelStatusOk) return fail("symbol coding", s);
    w.pos += static_cast<std::size_t>(cap);
    w.flush_whole_bytes();
    out->bytes.assign(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(w.pos));
    // A block seldom ends on a byte boundary. The last 0 to 7 bits are kept at the top of tail for
    // StreamWriter to join to the next block.
    out->tail = static_cast<std::uint8_t>(w.acc >> 24);
    out->tail_count = w.count;
    out->crc = block.crc;
    return true;
}

StreamWriter::StreamWriter(int level) : level_(level) {}

// Drains after adding, so between calls count_ is at most 7 and up to 24 bits can be added. Zero
// bits with count_ at 0 would shift by 32, which is undefined, so callers test for an empty tail
// or padding first.
void StreamWriter::put_bits(std::uint32_t value, int bits, std::vector<std::uint8_t>& out) {
    count_ += bits;
    acc_ |= value << (32 - count_);
    while (count_ >= 8) {
        out.push_back(static_cast<std::uint8_t>(acc_ >> 24));
        acc_ <<= 8;
        count_ -= 8;
    }
}

void StreamWriter::put_block(const EncodedBlock& block, std::vector<std::uint8_t>& out) {
    if (!header_written_) {
        for (char c : {'B', 'Z', 'h'}) out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>('0' + level_));
        header_written_ = true;
    }
    // On a byte boundary the block can be copied as it is. Otherwise each byte has to be shifted
    // across two output bytes.
    if (count_ == 0) {
        out.insert(out.end(), block.bytes.begin(), block.bytes.end());
    } else {
        out.reserve(out.size() + block.bytes.size() + 1);
        for (std::uint8_t b : block.bytes) put_bits(b, 8, out);
    }
    // The tail's bits are at the top of its byte, while put_bits wants them at the bottom. Three
    // bits stored as 10100000 are shifted by 5 to give 101.
    if (block.tail_count > 0) put_bits(block.tail >> (8 - block.tail_count), block.tail_count, out);
    combined_crc_ = combine_crc(combined_crc_, block.crc);
}

// Writes the header too if no block did, so empty input still gives a complete stream of 14 bytes.
// Zero bits fill up the last byte: with 3 bits pending, 5 are added. Nothing is reset, so a writer
// serves for one stream.
void StreamWriter::finish(std::vector<std::uint8_t>& out) {
    if (!header_written_) {
        for (char c : {'B', 'Z', 'h'}) out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>('0' + level_));
        header_written_ = true;
    }
    put_bits(kEndMagicHi, 24, out);
    put_bits(kEndMagicLo, 24, out);
    put_bits(combined_crc_ >> 16, 16, out);
    put_bits(combined_crc_ & 0xFFFF, 16, out);
    if (count_ > 0) put_bits(0, 8 - count_, out);
}

// An empty result means failure. It cannot be confused with empty input, which still produces a
// header and an end marker.
std::vector<std::uint8_t> compress(const std::uint8_t* in, std::size_t n, int level) {
    std::vector<std::uint8_t> out;
    BlockSplitter split(level);
    StreamWriter writer(level);
    std::size_t pos = 0;
    std::string err;
    while (pos < n) {
        pos += split.add(in + pos, n - pos);
        EncodedBlock eb;
        if (!encode_block(split.take(), &eb, &err)) return {};
        writer.put_block(eb, out);
    }
    writer.finish(out);
    return out;
}

struct Decompressor::Impl {
    enum class Phase { stream_start, block_header, description, symbols, garbage };
    std::vector<std::uint8_t> in;
    std::size_t pos = 0;             // next byte of `in` not yet in the accumulator
    std::uint64_t base_offset = 0;   // stream offset of in[0]
    // The count valid bits are at the top and all bits below them must be zero, because new bytes
    // are ORed in.
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    bool finished = false;
    Phase phase = Phase::stream_start;
    std::uint32_t capacity = 0;
    std::uint32_t combined = 0;
    std::uint32_t block_crc = 0;
    std::int32_t primary = 0;
    std::uint8_t in_use[256] = {};
    std::uint32_t dict = 0;
    std::vector<std::uint64_t> huff_state;
    std::int32_t huff_state_size = 0;
    ScratchVector<std::uint16_t> symbols;
    std::int32_t nsymbols = 0;
    ScratchVector<std::uint32_t> work;
    ScratchVector<std::uint8_t> block;
    std::vector<std::uint8_t> chunk;

    // Bytes already loaded but not yet used are taken off again. With pos = 10 and 20 bits
    // pending, two whole bytes are unread and the offset is 8 past the base.
    std::uint64_t offset() const { return base_offset + pos - static_cast<std::uint64_t>(count > 0 ? count / 8 : 0); }
    // Loading stops once more than 24 bits are present, so at an odd bit position only 25 are
    // assured. Asking for 32 works only when count is a multiple of 8, as it is at the start of a
    // stream. On failure the bits loaded so far are kept.
    bool need(int bits) {
        while (count <= 24 && pos < in.size()) {
            acc |= static_cast<std::uint32_t>(in[pos++]) << (24 - count);
            count += 8;
        }
        return count >= bits;
    }
    // Needs a successful need call before it. bits must be 1 to 31, since a shift by 32 is
    // undefined; this is why the 32-bit stream header is dropped in two steps.
    std::uint32_t get(int bits) {
        const std::uint32_t v = acc >> (32 - bits);
        acc <<= bits;
        count -= bits;
        return v;
    }
    bool get_bits(int bits, std::uint32_t* v) {
        if (!need(bits)) return false;
        *v = get(bits);
        return true;
    }
    QelBz2HuffDecodeState* huff() { return reinterpret_cast<QelBz2HuffDecodeState*>(huff_state.data()); }
};

Decompressor::Decompressor() : impl_(new Impl) {}
Decompressor::~Decompressor() { delete impl_; }

// Once an error is set, each later call fails with the same text. After trailing garbage, further
// input is accepted and ignored.
bool Decompressor::feed(const std::uint8_t* in, std::size_t n, const Sink& sink) {
    Impl& d = *impl_;
    if (!error_.empty()) return false;
    if (d.phase == Impl::Phase::garbage) return true;
    // Used input is dropped only when it is over 1 MiB and more than half of the buffer. Each move
    // therefore shifts fewer bytes than it discards, and base_offset keeps error positions right.
    if (d.pos > (1u << 20) && d.pos * 2 > d.in.size()) {
        d.in.erase(d.in.begin(), d.in.begin() + static_cast<std::ptrdiff_t>(d.pos));
        d.base_offset += d.pos;
        d.pos = 0;
    }
    d.in.insert(d.in.end(), in, in + n);
    return finish_or_run(sink);
}

bool Decompressor::finish(const Sink& sink) {
    // Set before the last run, so that phases which would wait for more input report a truncated
    // stream instead.
    impl_->finished = true;
    if (!error_.empty()) return false;
    if (!finish_or_run(sink)) return false;
    const Impl& d = *impl_;
    if (d.phase == Impl::Phase::garbage) return true;
    // Ending between streams is good only if at least one was decoded. Empty input also stops in
    // this phase, and is told apart by the stream count.
    if (d.phase != Impl::Phase::stream_start || streams_ == 0) {
        error_ = streams_ == 0 && d.phase == Impl::Phase::stream_start ? "not a bzip2 stream"
                                                                        : "unexpected end of input";
        error_ += " at byte " + std::to_string(d.offset());
        return false;
    }
    return true;
}

// Runs phases until one lacks input or fails. True means that the data so far was acceptable, not
// that a stream is complete.
bool Decompressor::finish_or_run(const Sink& sink) {
    Impl& d = *impl_;
    auto corrupt = [&](const std::string& what) {
        error_ = what + " at byte " + std::to_string(d.offset());
        return false;
    };
    while (true) {
        switch (d.phase) {
            case Impl::Phase::garbage:
                return true;
            case Impl::Phase::stream_start: {
                if (!d.need(32)) {
                    if (!d.finished) return true;
                    if (d.count == 0 && d.pos == d.in.size()) return true;
                    // One to three bytes left after a complete stream cannot be another header, so
                    // they count as trailing garbage and not as an error.
                    if (streams_ > 0) {
                        trailing_garbage_ = true;
                        d.phase = Impl::Phase::garbage;
                        return true;
                    }
                    return corrupt("not a bzip2 stream");
                }
                const std::uint32_t magic = d.acc;
                const std::uint32_t digit = magic & 0xFF;
                // The first three bytes must be "BZh" and the fourth a digit from 1 to 9. The same
                // test admits a further stream joined to the first; anything else is an error only
                // before the first stream has ended.
                if ((magic >> 8) != 0x425A68u || digit < '1' || digit > '9') {
                    if (streams_ > 0) {
                        trailing_garbage_ = true;
                        d.phase = Impl::Phase::garbage;
                        return true;
                    }
                    return corrupt("not a bzip2 stream");
                }
                d.get(16);
                d.get(16);
                d.capacity = (digit - '0') * 100000u;
                d.combined = 0;
                d.symbols.resize(d.capacity + 2);
                d.work.resize(d.capacity);
                d.block.resize(d.capacity);
                qelsDecodeHuffGetSize_BZ2_8u16u(static_cast<std::int32_t>(d.capacity + 2), &d.huff_state_size);
                d.huff_state.assign((static_cast<std::size_t>(d.huff_state_size) + 7) / 8, 0);
                d.phase = Impl::Phase::block_header;
                break;
            }
            case Impl::Phase::block_header: {
                // The header is parsed whole or not at all.
                const std::uint32_t acc0 = d.acc;
                const std::int32_t count0 = d.count;
                const std::size_t pos0 = d.pos;
                auto wait = [&] {
                    d.acc = acc0;
                    d.count = count0;
                    d.pos = pos0;
                    if (d.finished) return corrupt("unexpected end of input");
                    return true;
                };
                std::uint32_t hi, lo, c1, c2;
                // The CRC is read in halves because need cannot promise 32 bits here, where blocks
                // start at arbitrary bit positions.
                if (!d.get_bits(24, &hi) || !d.get_bits(24, &lo) || !d.get_bits(16, &c1) || !d.get_bits(16, &c2))
                    return wait();
                const std::uint32_t crc = (c1 << 16) | c2;
                if (hi == kEndMagicHi && lo == kEndMagicLo) {
                    if (crc != d.combined) return corrupt("stream CRC mismatch");
                    // Input is loaded in whole bytes, so count % 8 is what remains of the current
                    // byte. With 13 bits pending, 5 are padding and 8 belong to whatever follows.
                    const int pad = d.count % 8;
                    if (pad > 0) d.get(pad);
                    ++streams_;
                    d.phase = Impl::Phase::stream_start;
                    break;
                }
                if (hi != kBlockMagicHi || lo != kBlockMagicLo) return corrupt("bad block header");
                std::uint32_t randomised, primary, ranges;
                if (!d.get_bits(1, &randomised) || !d.get_bits(24, &primary) || !d.get_bits(16, &ranges)) return wait();
                if (randomised) return corrupt("randomised blocks are not supported");
                std::memset(d.in_use, 0, sizeof d.in_use);
                d.dict = 0;
                for (int r = 0; r < 16; ++r) {
                    if (!(ranges & (0x8000u >> r))) continue;
                    std::uint32_t bits;
                    if (!d.get_bits(16, &bits)) return wait();
                    for (int k = 0; k < 16; ++k)
                        if (bits & (0x8000u >> k)) {
                            d.in_use[r * 16 + k] = 1;
                            ++d.dict;
                        }
                }
                if (d.dict == 0) return corrupt("block uses no byte values");
                // The block's true length is not known until its symbols are decoded, so the index
                // can only be held against the capacity here.
                if (primary >= d.capacity) return corrupt("bad block index");
                d.block_crc = crc;
                d.primary = static_cast<std::int32_t>(primary);
                qelsDecodeHuffInitSized_BZ2_8u16u(static_cast<std::int32_t>(d.dict + 2), d.huff(), d.huff_state_size);
                d.nsymbols = 0;
                d.phase = Impl::Phase::description;
                break;
            }
            case Impl::Phase::description: {
                const std::uint8_t* src = d.in.data() + d.pos;
                std::int32_t left = static_cast<std::int32_t>(std::min<std::size_t>(d.in.size() - d.pos, 1u << 30));
                if (left < 1) return d.finished ? corrupt("unexpected end of input") : true;
                // Nothing is rolled back when this runs short. The pending bits and the position
                // are kept, and the next feed continues with the same Huffman state.
                const QelStatus s = qelsUnpackHuffContext_BZ2_8u16u(&d.acc, &d.count, &src, &left, d.huff());
                d.pos = static_cast<std::size_t>(src - d.in.data());
                if (s == qelStatusSrcSizeShort) {
                    if (d.finished) return corrupt("unexpected end of input");
                    return true;
                }
                if (s != qelStatusOk) return corrupt("corrupt Huffman tables");
                d.phase = Impl::Phase::symbols;
                break;
            }
            case Impl::Phase::symbols: {
                const std::uint8_t* src = d.in.data() + d.pos;
                std::int32_t left = static_cast<std::int32_t>(std::min<std::size_t>(d.in.size() - d.pos, 1u << 30));
                std::int32_t cap = static_cast<std::int32_t>(d.symbols.size()) - d.nsymbols;
                if (cap < 1) return corrupt("block too long");
                const QelStatus s = qelsDecodeHuff_BZ2_8u16u(&d.acc, &d.count, &src, &left,
                                                             d.symbols.data() + d.nsymbols, &cap, d.huff());
                d.pos = static_cast<std::size_t>(src - d.in.data());
                if (s == qelStatusDataError) return corrupt("corrupt Huffman data");
                // Added before the test for short input, so symbols from a partial call are kept
                // and the next call writes after them.
                d.nsymbols += cap;
                if (s == qelStatusSrcSizeShort) {
                    if (d.finished) return corrupt("unexpected end of input");
                    return true;
                }
                if (s == qelStatusDstSizeShort) return corrupt("block too long");
                if (d.nsymbols < 1) return corrupt("empty block");
                SymbolBlock blk;
                blk.primary = d.primary;
                blk.dict = d.dict;
                std::memcpy(blk.in_use, d.in_use, sizeof d.in_use);
                blk.crc = d.block_crc;
                blk.capacity = d.capacity;
                blk.offset = d.offset();
                // This uses the CRC stated in the block's header. Whether the data matches that
                // value is checked separately in expand_block.
                d.combined = combine_crc(d.combined, d.block_crc);
                if (handler_) {
                    // The handler gets its own copy of the symbols, so the decoder can go on
                    // filling d.symbols with the next block.
                    blk.symbols.assign(d.symbols.begin(), d.symbols.begin() + d.nsymbols);
                    if (!handler_(std::move(blk))) {
                        if (error_.empty()) error_ = "stopped";
                        return false;
                    }
                } else {
                    // The buffer is lent to the block by swapping, which avoids a copy. It must
                    // return at full size, since the symbols phase takes its room from that size.
                    blk.symbols.swap(d.symbols);
                    blk.symbols.resize(static_cast<std::size_t>(d.nsymbols));
                    const bool ok = expand_block(blk, d.work, d.block, sink, &error_);
                    blk.symbols.resize(d.capacity + 2);
                    d.symbols.swap(blk.symbols);
                    if (!ok) return false;
                }
                d.phase = Impl::Phase::block_header;
                break;
            }
        }
    }
}

// Turns one block's symbols into source bytes, using buffers the caller owns and may reuse. Bytes
// reach the sink before the CRC can be checked, so after a false result the caller must discard
// what this block delivered.
bool expand_block(const SymbolBlock& b, ScratchVector<std::uint32_t>& work, ScratchVector<std::uint8_t>& block,
                  const Sink& sink, std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + " at byte " + std::to_string(b.offset);
        return false;
    };
    work.resize(b.capacity);
    block.resize(b.capacity);
    std::uint32_t len = b.capacity;
    if (b.symbols.empty() ||
        qelsDecodeBlock_BZ2_16u8u(b.symbols.data(), static_cast<std::int32_t>(b.symbols.size()), block.data(), &len,
                                  b.primary, b.dict, b.in_use, work.data()) != qelStatusOk)
        return fail("corrupt block");
    QelRleDecodeState rle;
    qelsDecodeRLEStateInit_BZ2_8u(&rle);
    // The run-length output goes through a piece of the (now free) work
    // buffer, so the bytes reach the sink in bounded pieces.
    std::uint8_t* chunk = reinterpret_cast<std::uint8_t*>(work.data());
    // A block's capacity is at least 100000 when it comes from the decoder above, so work has
    // 400000 bytes or more and the pieces are 262144 bytes.
    const std::size_t chunk_size = std::min<std::size_t>(work.size() * 4, 1u << 18);
    std::uint32_t crc = 0;
    auto out = [&](std::size_t n) {
        if (n == 0) return;
        qelsCRC32_BZ2_8u(chunk, static_cast<std::int32_t>(n), &crc);
        sink(chunk, n);
    };
    const std::uint8_t* src = block.data();
    std::int32_t left = static_cast<std::int32_t>(len);
    while (left > 0) {
        std::uint8_t* dst = chunk;
        std::int32_t room = static_cast<std::int32_t>(chunk_size);
        const std::int32_t before = left;
        const QelStatus s = qelsDecodeRLEState_BZ2_8u(&src, &left, &dst, &room, &rle);
        const std::size_t produced = static_cast<std::size_t>(dst - chunk);
        out(produced);
        // A full chunk is not an error: its bytes have just been delivered, and the loop goes on
        // with the chunk empty again.
        if (s != qelStatusOk && s != qelStatusDstSizeShort) return fail("corrupt run-length data");
        // No input used and no output made means no further progress is possible. The leftover
        // input is then reported after the flush.
        if (left == before && produced == 0) break;
    }
    // A run may still owe bytes when the input is used up. The flush is repeated, with an emptied
    // chunk each time, until it reports that nothing is left.
    while (true) {
        std::uint8_t* dst = chunk;
        auto room = static_cast<std::uint32_t>(chunk_size);
        const QelStatus s = qelsDecodeRLEStateFlush_BZ2_8u(&rle, &dst, &room);
        out(static_cast<std::size_t>(dst - chunk));
        if (s == qelStatusOk) break;
    }
    if (left != 0) return fail("corrupt run-length data");
    // Taken over the bytes after run-length decoding, which is the same data BlockSplitter::add
    // feeds to its CRC.
    if (crc != b.crc) return fail("block CRC mismatch");
    return true;
}

bool decompress(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error) {
    return decompress_with<Decompressor>(in, n, out, error);
}

}  // namespace qelfmt::bz2
