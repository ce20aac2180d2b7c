/*
 * Compresses input of any length to raw Deflate, zlib or gzip, the first two with an optional
 * preset dictionary. Bytes gather in one buffer; when it is full or the stream ends, the matcher
 * turns them into pairs and symbol counts, and a block is written once the pair arrays fill, in
 * the smallest of the stored, fixed and dynamic forms. Output waits in a ByteSink until it is
 * drained into the caller's vector. Call init, then feed as often as needed, then finish or
 * finish_sync once; init also restarts a used encoder. The fastest level goes to a FastestEncoder
 * instead.
 */
#include "deflate/deflate_encoder.h"

#include <algorithm>
#include <cstring>

#include "common/huge_block.h"
#include "deflate/fastest_stream.h"
#include "deflate/huffman_codes.h"
#include "qeldc.h"

namespace qelfmt::deflate {

namespace {

constexpr std::uint32_t kWindow = 32768;
// The largest head table: on data with few matches a smaller one gives far
// more false candidates to walk.
constexpr std::uint32_t kMaxHashSize = 1u << 16;
// Input taken per matcher round, on top of the window kept for history.
constexpr std::size_t kChunk = 1u << 18;
// 32768 + 262144 = 294912 bytes: a full round of new input still has a whole window of history in
// front of it.
constexpr std::size_t kBufSize = kWindow + kChunk;
// Streams on reused tables start while positions stay far from the matchers'
// rebase point.
constexpr std::uint32_t kReuseLimit = 1u << 30;

// The working arrays share one block (see HugeBlock), each at its offset;
// head, chain and buf come first, in one piece.
constexpr std::size_t kHeadOff = 0;
// The head table takes 4 * 65536 = 262144 bytes, so chain starts there and buf at 393216.
// place_arrays relies on this order to move all three with one copy.
constexpr std::size_t kChainOff = kHeadOff + 4 * std::size_t{kMaxHashSize};
constexpr std::size_t kBufOff = kChainOff + 4 * std::size_t{kWindow};
// The 16-bit distances come before the literal bytes, so they start at an even offset (688128)
// whatever kBlockPairs is.
constexpr std::size_t kPairDistOff = kBufOff + kBufSize;
constexpr std::size_t kPairLitOff = kPairDistOff + 2 * std::size_t{kBlockPairs};
constexpr std::size_t kMemSize = kPairLitOff + kBlockPairs;
// An encoder moves its arrays to 2 MiB pages once it has taken this much
// input, counted over all its streams: by then the one clearing of a fresh
// page has paid off, while short one-off streams never pay it.
constexpr std::uint64_t kHugePagesAfter = std::uint64_t{1} << 20;

// Extra bits per length code (symbol 257 + index) and per distance code. emit_block uses both
// tables only to work out block sizes; the library coder writes the extra bits itself.
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Growable output bytes without the zero fill of std::vector::resize.
class ByteSink {
public:
    // Makes room for extra more bytes without changing size(). Growth at least doubles the
    // capacity and moves the buffer, so a pointer taken earlier from here or from data() is stale
    // afterwards.
    std::uint8_t* reserve(std::size_t extra) {
        if (size_ + extra > cap_) {
            std::size_t cap = std::max<std::size_t>(cap_ * 2, size_ + extra + 4096);
            std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[cap]);
            if (size_) std::memcpy(b.get(), buf_.get(), size_);
            buf_ = std::move(b);
            cap_ = cap;
        }
        return buf_.get();
    }
    std::uint8_t* data() { return buf_.get(); }
    std::size_t size() const { return size_; }
    // For bytes written directly into reserved room; n must not exceed what reserve() made
    // available.
    void set_size(std::size_t n) { size_ = n; }
    void push(std::uint8_t b) {
        reserve(1);
        buf_[size_++] = b;
    }
    void append(const std::uint8_t* p, std::size_t n) {
        reserve(n);
        std::memcpy(buf_.get() + size_, p, n);
        size_ += n;
    }
    // Appends the bytes to out and keeps the allocation, so later rounds and streams reuse it.
    void drain_to(std::vector<std::uint8_t>& out) {
        out.insert(out.end(), buf_.get(), buf_.get() + size_);
        size_ = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t size_ = 0, cap_ = 0;
};

// Deflate bit order: least significant bit first. Whole bytes go to the sink
// at once, so fewer than 8 bits are ever pending between calls.
struct BitWriter {
    ByteSink* sink;
    std::uint64_t acc = 0;
    std::uint32_t n = 0;

    // bits must be zero above len, or the excess would be OR-ed into what follows. For example,
    // put(1, 1) and then put(2, 2) on an empty writer leave acc = 5 and n = 3. With at most 7 bits
    // pending, a 32-bit value fits the accumulator easily.
    void put(std::uint32_t bits, std::uint32_t len) {
        acc |= static_cast<std::uint64_t>(bits) << n;
        n += len;
        while (n >= 8) {
            sink->push(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // A table entry holds the code in its low 16 bits, in the order it is sent, and its length in
    // the high 16.
    void put_code(std::uint32_t entry) { put(entry & 0xFFFF, entry >> 16); }
    void align() {
        if (n) put(0, 8 - n);
    }
};

void put_be32(ByteSink& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le32(ByteSink& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The checksum calls take 32-bit lengths.
constexpr std::size_t kSumPiece = 1u << 30;

// Continues the running sum in a, so data may arrive in any split; n = 0 leaves it unchanged.
void adler_update(std::uint32_t& a, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const std::size_t k = std::min(n, kSumPiece);
        qelsAdler32_8u(p, static_cast<std::int32_t>(k), &a);
        p += k;
        n -= k;
    }
}
void crc_update(std::uint32_t& c, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const std::size_t k = std::min(n, kSumPiece);
        qelsCRC32_8u(p, static_cast<std::int32_t>(k), &c);
        p += k;
        n -= k;
    }
}

}  // namespace

// State of one stream plus the memory reused by the next. In buf, bytes before cur are history or
// belong to the open block, bytes from cur to fill are still to be matched, and cur <= fill <=
// kBufSize holds throughout.
struct Encoder::State {
    Container container = Container::raw;
    std::uint32_t level = 1;
    std::uint32_t hash_size = kMaxHashSize;
    std::uint32_t win_size = kWindow;
    bool started = false, header_done = false, finished = false;

    // Declared before buf, head, chain and the pair pointers, because their initialisers read it.
    // It starts as heap memory; place_arrays may replace it.
    qelfmt::HugeBlock mem{kMemSize, false};
    // Unlike total_in, this is not reset by init, so many short streams together can reach
    // kHugePagesAfter.
    std::uint64_t lifetime_in = 0;
    bool placed = false;  // place_arrays has run
    std::uint8_t* buf = mem.at<std::uint8_t>(kBufOff);
    std::size_t fill = 0, cur = 0;
    // Keeps growing while slide() moves the bytes, so positions stored in head and chain stay
    // valid across a slide.
    std::uint32_t index = 0;          // position of buf[cur]
    std::int64_t block_start = 0;     // offset of the block's first byte; -1 when no longer kept

    std::int32_t* head = mem.at<std::int32_t>(kHeadOff);
    std::int32_t* chain = mem.at<std::int32_t>(kChainOff);
    // head and chain hold only positions below index (or empty entries),
    // so a new stream can start a window further on instead of clearing.
    bool tables_clean = false;
    // Symbol counts of the open block, added to by the matcher and cleared by emit_block. Only the
    // low 16 bits of an entry are read as the count.
    std::uint32_t lit_stat[kNumLitLen] = {};
    std::uint32_t dist_stat[kNumDist] = {};
    std::uint8_t* pair_lit = mem.at<std::uint8_t>(kPairLitOff);
    std::uint16_t* pair_dist = mem.at<std::uint16_t>(kPairDistOff);
    // Pairs collected for the open block; they may come from several matcher calls and carry over
    // from one feed to the next.
    std::uint32_t pairs = 0;

    ByteSink sink;
    // Points at the sink in this same object, so a State must not be copied or moved. Encoder
    // keeps it on the heap for its whole life.
    BitWriter bits{&sink};
    std::unique_ptr<FastestEncoder> fastest;  // level 30 only
    std::uint32_t adler = 1, crc = 0, dict_adler = 1;
    std::uint64_t total_in = 0;
    bool has_dict = false;

    void place_arrays();
    void write_header();
    void run_matcher(std::int32_t flush);
    void slide();
    void emit_block(bool final);
    void write_stored(const std::uint8_t* p, std::size_t n, bool final);
};

// Moves the arrays to 2 MiB pages once the encoder has taken enough input
// (kHugePagesAfter), keeping everything they hold.
void Encoder::State::place_arrays() {
    if (placed || lifetime_in < kHugePagesAfter) return;
    placed = true;  // once: where the mapping fails, the heap block stays
    qelfmt::HugeBlock m(kMemSize);
    if (!m.huge()) return;
    // Covers head, chain and the filled part of buf. The tables matter even between streams,
    // because init may continue on them without clearing.
    std::memcpy(m.get(), mem.get(), kBufOff + fill);
    std::memcpy(m.at<std::uint16_t>(kPairDistOff), pair_dist, 2 * std::size_t{pairs});
    std::memcpy(m.at<std::uint8_t>(kPairLitOff), pair_lit, pairs);
    mem = std::move(m);
    // The old block was released by the move above, so the five pointers must all be set again
    // before anything uses them.
    head = mem.at<std::int32_t>(kHeadOff);
    chain = mem.at<std::int32_t>(kChainOff);
    buf = mem.at<std::uint8_t>(kBufOff);
    pair_lit = mem.at<std::uint8_t>(kPairLitOff);
    pair_dist = mem.at<std::uint16_t>(kPairDistOff);
}

// Runs at the first feed or finish and does nothing after that. The tens digit of the level is
// dropped, so levels 6 and 16 would announce the same effort.
void Encoder::State::write_header() {
    if (header_done) return;
    header_done = true;
    const unsigned effort = level % 10;
    if (container == Container::zlib) {
        const unsigned flevel = effort <= 1 ? 0 : effort <= 5 ? 1 : effort == 6 ? 2 : 3;
        // Finds the window as a power of two above 256: 256 << 7 = 32768 gives cinfo 7 and cmf
        // 0x78.
        unsigned cinfo = 0;
        while ((256u << cinfo) < win_size) ++cinfo;
        const unsigned cmf = (cinfo << 4) | 8;  // Deflate and its window size
        unsigned flg = (flevel << 6) | (has_dict ? 0x20 : 0);
        // Makes the two header bytes a multiple of 31, as zlib readers check. With cmf 0x78 and
        // flg 0x80 the value 30848 leaves 3, so 28 is added and flg becomes 0x9C. The addend is 1
        // to 31 and fits the five low bits, which are still zero.
        flg += 31 - ((cmf << 8) | flg) % 31;
        sink.push(static_cast<std::uint8_t>(cmf));
        sink.push(static_cast<std::uint8_t>(flg));
        if (has_dict) put_be32(sink, dict_adler);
    } else if (container == Container::gzip) {
        const std::uint8_t xfl = effort <= 1 ? 4 : effort >= 7 ? 2 : 0;
        // No optional fields and no time stamp: only the effort byte varies between streams.
        const std::uint8_t h[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 255};
        sink.append(h, sizeof h);
    }
}

// Matches buf from cur on, writing a block whenever the pair arrays are full. With flush 0 the
// matcher may leave a tail unmatched, which slide() keeps for the next round; the end of a stream
// passes 2.
void Encoder::State::run_matcher(std::int32_t flush) {
    for (;;) {
        if (pairs == kBlockPairs) emit_block(false);
        const std::uint8_t* src = buf + cur;
        std::uint32_t rem = static_cast<std::uint32_t>(fill - cur);
        std::uint32_t cap = kBlockPairs - pairs;
        qelsDeflateLZ77_8u(&src, &rem, &index, buf + cur, win_size, head, chain, hash_size,
                           lit_stat, dist_stat, pair_lit + pairs, pair_dist + pairs, &cap, level, flush);
        // The matcher advances src and index together and turns cap into the number of free pair
        // slots. cur must be updated before the next emit_block, which takes it as the end of the
        // block.
        cur = static_cast<std::size_t>(src - buf);
        pairs = kBlockPairs - cap;
        // Room left in the pair arrays means the matcher stopped for lack of input. When the last
        // input exactly fills them at the end of a stream, the full block is left to the caller,
        // which can then mark it final instead of adding an empty one.
        if (pairs < kBlockPairs || (flush >= 2 && cur == fill)) break;
    }
}

// Frees the front of buf while keeping a window of history before cur. With cur = fill = 294912,
// keep is first 262144. A block begun at 200000 spans 94912 bytes, within the 147456 allowed, so
// keep drops to 200000; one begun at 100000 spans 194912 and loses its stored option.
void Encoder::State::slide() {
    std::size_t keep = cur > win_size ? cur - win_size : 0;
    if (block_start >= 0 && static_cast<std::size_t>(block_start) < keep) {
        // Keep the block's bytes for a stored block while they take at most
        // half of the buffer; a block that long compresses anyway.
        if (fill - static_cast<std::size_t>(block_start) <= kBufSize / 2) keep = static_cast<std::size_t>(block_start);
        else block_start = -1;
    }
    if (keep == 0) return;
    std::memmove(buf, buf + keep, fill - keep);
    fill -= keep;
    cur -= keep;
    if (block_start >= 0) block_start -= static_cast<std::int64_t>(keep);
}

// Splits the data into pieces of at most 65535 bytes, the most a 16-bit length can hold, and sets
// the final flag on the last one only: 70000 bytes become 65535 and 4465.
void Encoder::State::write_stored(const std::uint8_t* p, std::size_t n, bool final) {
    // The body runs once even for n = 0, giving the empty stored block that finish_sync needs.
    do {
        const std::size_t k = std::min<std::size_t>(n, 65535);
        n -= k;
        bits.put(final && n == 0 ? 1 : 0, 1);
        bits.put(0, 2);
        // The length and data bypass the bit writer, so pending bits must be padded out and
        // flushed first.
        bits.align();
        const std::uint8_t h[4] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                                   static_cast<std::uint8_t>(~k), static_cast<std::uint8_t>(~k >> 8)};
        sink.append(h, 4);
        sink.append(p, k);
        p += k;
    } while (n > 0);
}

// Writes the collected pairs as one block and opens the next. Exact sizes of the three forms are
// computed first, so nothing has to be undone once writing starts.
void Encoder::State::emit_block(bool final) {
    std::uint32_t lit_count[kNumLitLen], dist_count[kNumDist];
    for (int i = 0; i < kNumLitLen; ++i) lit_count[i] = lit_stat[i] & 0xFFFF;
    for (int i = 0; i < kNumDist; ++i) dist_count[i] = dist_stat[i] & 0xFFFF;
    // Every block ends with one end-of-block symbol, written below and not held in the pair
    // arrays. Counting it here gives it a code and includes it in the sizes.
    lit_count[256] = 1;

    std::uint8_t lit_len[kNumLitLen], dist_len[kNumDist];
    limited_code_lengths(lit_count, kNumLitLen, kMaxCodeBits, lit_len);
    limited_code_lengths(dist_count, kNumDist, kMaxCodeBits, dist_len);
    // Complete codes for strict decoders: a block without matches still
    // declares two distance codes, and a lone literal/length code gets a twin.
    {
        int used = 0;
        for (int i = 0; i < kNumDist; ++i) used += dist_len[i] != 0;
        if (used == 0) dist_len[0] = dist_len[1] = 1;
        else if (used == 1) dist_len[dist_len[0] ? 1 : 0] = 1;
        used = 0;
        for (int i = 0; i < kNumLitLen; ++i) used += lit_len[i] != 0;
        if (used == 1) lit_len[0] = 1;  // only end-of-block is used
    }

    // Extra bits cost the same under fixed and dynamic codes, so one sum serves both.
    std::uint64_t extra_bits = 0;
    for (int c = 0; c < 29; ++c) extra_bits += static_cast<std::uint64_t>(lit_count[257 + c]) * kLengthExtra[c];
    for (int k = 0; k < kNumDist; ++k) extra_bits += static_cast<std::uint64_t>(dist_count[k]) * kDistExtra[k];
    std::uint64_t dyn_bits = 0, fixed_bits = 0;
    const std::uint8_t* flen = fixed_lit_lengths();
    for (int i = 0; i < kNumLitLen; ++i) {
        dyn_bits += static_cast<std::uint64_t>(lit_count[i]) * lit_len[i];
        fixed_bits += static_cast<std::uint64_t>(lit_count[i]) * flen[i];
    }
    for (int k = 0; k < kNumDist; ++k) {
        dyn_bits += static_cast<std::uint64_t>(dist_count[k]) * dist_len[k];
        fixed_bits += static_cast<std::uint64_t>(dist_count[k]) * 5;
    }
    DynamicHeader hdr;
    hdr.build(lit_len, dist_len);
    // The 3 bits are the final flag and block type. They and hdr.bits come off again below, where
    // only the size of the coded data is wanted.
    dyn_bits += 3 + hdr.bits + extra_bits;
    fixed_bits += 3 + extra_bits;

    const std::size_t block_bytes = block_start >= 0 ? cur - static_cast<std::size_t>(block_start) : 0;
    std::uint64_t stored_bits = UINT64_MAX;
    if (block_start >= 0) {
        // An empty block still needs one piece. Padding after the first piece's 3 header bits
        // depends on the pending bits; later pieces start on a byte boundary and need 5. For 70000
        // bytes with 6 bits pending: 2 * 35 + 7 + 5 + 560000 = 560082 bits.
        const std::uint64_t pieces = block_bytes == 0 ? 1 : (block_bytes + 65534) / 65535;
        const std::uint64_t first_pad = (8 - (bits.n + 3) % 8) % 8;
        stored_bits = pieces * (3 + 32) + first_pad + (pieces - 1) * 5 + 8ull * block_bytes;
    }

    // Ties go to the simpler form: stored first, then fixed. Without the block's bytes stored_bits
    // is the maximum value and cannot win. An empty last block costs 10 bits as fixed, so it ends
    // up there.
    if (stored_bits <= dyn_bits && stored_bits <= fixed_bits) {
        write_stored(buf + block_start, block_bytes, final);
    } else {
        std::uint32_t dyn_lit[kNumLitLen], dyn_dist[kNumDist];
        const std::uint32_t* lit_codes;
        const std::uint32_t* dist_codes;
        std::uint64_t data_bits;
        bits.put(final ? 1 : 0, 1);
        if (fixed_bits <= dyn_bits) {
            bits.put(1, 2);
            lit_codes = fixed_lit_codes();
            dist_codes = fixed_dist_codes();
            data_bits = fixed_bits - 3;
        } else {
            bits.put(2, 2);
            canonical_codes(lit_len, kNumLitLen, dyn_lit);
            canonical_codes(dist_len, kNumDist, dyn_dist);
            // The three counts are sent less their minimum, so they fit in 5, 5 and 4 bits.
            bits.put(hdr.hlit - 257, 5);
            bits.put(hdr.hdist - 1, 5);
            bits.put(hdr.hclen - 4, 4);
            static constexpr std::uint8_t order[kNumCodeLen] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                                11, 4, 12, 3, 13, 2, 14, 1, 15};
            // Lengths go out in Deflate's fixed order, where the seldom used ones come last and
            // can be cut off by hclen.
            for (int k = 0; k < hdr.hclen; ++k) bits.put(hdr.cl_lengths[order[k]], 3);
            for (int k = 0; k < hdr.rle_count; ++k) {
                const int s = hdr.rle_sym[k];
                bits.put_code(hdr.cl_codes[s]);
                if (s == 16) bits.put(hdr.rle_extra[k], 2);
                else if (s == 17) bits.put(hdr.rle_extra[k], 3);
                else if (s == 18) bits.put(hdr.rle_extra[k], 7);
            }
            lit_codes = dyn_lit;
            dist_codes = dyn_dist;
            data_bits = dyn_bits - 3 - hdr.bits;
        }
        // The coder writes exactly the bytes its bits fill; give it that room.
        const std::uint64_t room = (bits.n + data_bits) / 8 + 1;
        // Must precede the sink.data() call below, since growing moves the buffer. data_bits
        // includes the end-of-block code, so the room covers that too.
        sink.reserve(room);
        // Fewer than 8 bits are pending here, so the 16-bit accumulator of the library coder loses
        // nothing.
        std::uint16_t bb = static_cast<std::uint16_t>(bits.acc);
        std::uint32_t bc = bits.n;
        std::uint32_t idx = static_cast<std::uint32_t>(sink.size());
        if (pairs > 0 || bc >= 8)
            qelsDeflateHuff_8u(pair_lit, pair_dist, static_cast<std::int32_t>(pairs), &bb, &bc, lit_codes,
                               dist_codes, sink.data(), &idx);
        // The coder wrote past the old size directly and advanced idx, an offset from the start of
        // the sink.
        sink.set_size(idx);
        bits.acc = bb;
        bits.n = bc;
        // put() also flushes whole bytes the coder left pending, which restores the limit of fewer
        // than 8.
        bits.put_code(lit_codes[256]);
    }

    std::fill(std::begin(lit_stat), std::end(lit_stat), 0u);
    std::fill(std::begin(dist_stat), std::end(dist_stat), 0u);
    pairs = 0;
    block_start = static_cast<std::int64_t>(cur);
}

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

bool Encoder::init(Container container, int level, const std::uint8_t* dict, std::size_t dict_len) {
    // Both refusals come before any state changes, so a stream already in progress can still be
    // continued.
    if (level < kMinLevel || level > kFastestLevel) return false;
    if (dict_len > 0 && (dict == nullptr || container == Container::gzip || level == kFastestLevel)) return false;
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    if (level == kFastestLevel) {
        FastestOptions o;
        o.format = container == Container::raw ? FastestFormat::raw
                   : container == Container::zlib ? FastestFormat::zlib
                                                  : FastestFormat::gzip;
        if (!s.fastest) s.fastest = std::make_unique<FastestEncoder>(o);
        else s.fastest->reset(o);
        s.level = kFastestLevel;
        s.started = true;
        s.finished = false;
        return s.fastest->valid();
    }
    // Comes before the tables are cleared or reused, while fill and pairs still describe what the
    // old block holds.
    s.place_arrays();
    s.container = container;
    s.level = static_cast<std::uint32_t>(level);
    s.started = true;
    s.header_done = s.finished = false;
    s.fill = s.cur = 0;
    s.block_start = 0;
    s.hash_size = kMaxHashSize;
    s.win_size = kWindow;
    // Reusing the tables: every entry left by the last stream lies at least
    // a window before the new first position, so the matchers treat it as
    // empty and produce what they would on cleared tables, without the
    // 384 KiB fill that dominates short inputs. A dictionary is indexed from
    // position 0 and needs clear tables.
    if (s.tables_clean && dict_len == 0 && s.index < kReuseLimit) {
        // After a stream that ended at index 5000 the next one starts at 37768, so even an entry
        // for position 4999 lies 32769 back, outside the window.
        s.index += s.win_size;
    } else {
        s.index = 0;
        // An empty entry lies a whole window before position 0, the first position of this stream.
        std::fill(s.head, s.head + s.hash_size, -static_cast<std::int32_t>(s.win_size));
        std::fill(s.chain, s.chain + s.win_size, -static_cast<std::int32_t>(s.win_size));
    }
    s.tables_clean = true;
    std::fill(std::begin(s.lit_stat), std::end(s.lit_stat), 0u);
    std::fill(std::begin(s.dist_stat), std::end(s.dist_stat), 0u);
    s.pairs = 0;
    s.sink.set_size(0);
    s.bits.acc = 0;
    s.bits.n = 0;
    s.adler = 1;
    s.crc = 0;
    s.total_in = 0;
    s.has_dict = dict_len > 0;
    s.dict_adler = 1;
    if (s.has_dict) {
        // The checksum covers the whole dictionary, though only its tail is loaded: of 40000 bytes
        // the last 32768 are indexed, but the zlib header identifies all 40000.
        adler_update(s.dict_adler, dict, dict_len);
        // Only the last window's worth can be referenced.
        const std::size_t n = std::min<std::size_t>(dict_len, s.win_size);
        const std::int32_t mode = level % 10 == 0 ? 0 : 1;
        const std::uint32_t min_len = mode ? 4 : 3;
        // A shorter dictionary is not indexed, but has_dict stays set and the zlib header still
        // announces it.
        if (n >= min_len) {
            qelsDeflateDictionarySet_8u(dict + (dict_len - n), static_cast<std::uint32_t>(n), s.head, s.hash_size,
                                        s.chain, s.buf, s.win_size, mode);
            s.fill = s.cur = n;
            s.index = static_cast<std::uint32_t>(n);
            // The dictionary is history, not output: starting the block after it keeps its bytes
            // out of a stored block.
            s.block_start = static_cast<std::int64_t>(n);
        }
    }
    return true;
}

// Returns true with little or no output while the buffer is filling; matching starts only at
// 294912 buffered bytes. Output is appended to out, and a call with no data still writes the
// header.
bool Encoder::feed(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    if (!s_ || !s_->started || s_->finished) return false;
    State& s = *s_;
    if (s.level == kFastestLevel) return s.fastest->feed(data, size, out);
    s.write_header();
    if (size > 0 && data != nullptr) {
        if (s.container == Container::zlib) adler_update(s.adler, data, size);
        else if (s.container == Container::gzip) crc_update(s.crc, data, size);
        s.total_in += size;
        s.lifetime_in += size;
        while (size > 0) {
            const std::size_t take = std::min(size, kBufSize - s.fill);
            std::memcpy(s.buf + s.fill, data, take);
            s.fill += take;
            data += take;
            size -= take;
            if (s.fill == kBufSize) {
                // Runs only here and in init, between matcher calls, when no one else holds
                // pointers into the old block.
                s.place_arrays();
                s.run_matcher(0);
                s.slide();
            }
        }
    }
    s.sink.drain_to(out);
    return true;
}

bool Encoder::finish(std::vector<std::uint8_t>& out) {
    if (!s_ || !s_->started || s_->finished) return false;
    State& s = *s_;
    if (s.level == kFastestLevel) {
        s.finished = true;
        return s.fastest->finish(out);
    }
    s.write_header();
    // Everything may already be matched while pairs still wait for their block, so emit_block runs
    // regardless. It also gives an empty stream its one final block.
    if (s.cur < s.fill) s.run_matcher(2);
    s.emit_block(true);
    // The trailer is pushed straight to the sink and must start on a byte boundary.
    s.bits.align();
    if (s.container == Container::zlib) {
        put_be32(s.sink, s.adler);
    } else if (s.container == Container::gzip) {
        put_le32(s.sink, s.crc);
        // Gzip stores the length modulo 2^32: 5 GiB of input is recorded as 1073741824.
        put_le32(s.sink, static_cast<std::uint32_t>(s.total_in));
    }
    s.sink.drain_to(out);
    s.finished = true;
    return true;
}

// Ends a raw stream without a final block, on a byte boundary, so that more Deflate data can
// follow directly. The encoder counts as finished and needs init before further use.
bool Encoder::finish_sync(std::vector<std::uint8_t>& out) {
    if (!s_ || !s_->started || s_->finished || s_->container != Container::raw || s_->level == kFastestLevel)
        return false;
    State& s = *s_;
    if (s.cur < s.fill) s.run_matcher(2);
    s.emit_block(false);
    // The empty stored block pads to a whole byte and ends in 00 00 FF FF.
    s.write_stored(s.buf + s.cur, 0, false);
    s.sink.drain_to(out);
    s.finished = true;
    return true;
}

// Replaces the contents of out; if init refuses the arguments, out is left empty. A new Encoder
// clears its tables for each call, so for many short inputs one Encoder restarted with init does
// less work.
bool compress(Container container, int level, const std::uint8_t* data, std::size_t size,
              std::vector<std::uint8_t>& out, const std::uint8_t* dict, std::size_t dict_len) {
    out.clear();
    Encoder enc;
    if (!enc.init(container, level, dict, dict_len)) return false;
    // Only a first guess at the output size; out grows beyond it when needed.
    out.reserve(size / 2 + 64);
    return enc.feed(data, size, out) && enc.finish(out);
}

}  // namespace qelfmt::deflate
