/*
 * Maps a format choice to a streaming coder or decoder and covers six compressed formats with one
 * calling pattern. The factories pick a class; the caller then passes input in pieces to write or
 * feed and calls finish once at the end, and output reaches the sink during those calls. The block
 * compressors cut input into blocks, hand them as jobs to OrderedBlocks and take results back in
 * input order, so headers, checksums and trailers stay on the calling thread. Jobs own their data
 * and touch no member of the compressor that made them.
 */
#include "codecs.h"

#include <cstring>
#include <deque>

#include "bz2/bz2_stream.h"
#include "deflate/deflate_encoder.h"
#include "inflate/inflate_stream.h"
#include "lz4frame/lz4frame.h"
#include "lzop/lzop.h"
#include "pool.h"
#include "qeldc.h"

namespace qelz {

// The switch has no default, so a compiler can warn when a new Format lacks a case. The return
// after it serves a value outside the enumerators.
const char* format_name(Format f) {
    switch (f) {
        case Format::gzip: return "gzip";
        case Format::zlib: return "zlib";
        case Format::deflate: return "deflate";
        case Format::bzip2: return "bzip2";
        case Format::lz4: return "lz4";
        case Format::lzo: return "lzo";
    }
    return "?";
}

// run_file appends this suffix when compressing. Each one must also stand in the table of
// format_from_suffix, or run_file would refuse to unpack a file that it named itself.
const char* format_suffix(Format f) {
    switch (f) {
        case Format::gzip: return ".gz";
        case Format::zlib: return ".zz";
        case Format::deflate: return ".deflate";
        case Format::bzip2: return ".bz2";
        case Format::lz4: return ".lz4";
        case Format::lzo: return ".lzo";
    }
    return "";
}

// Matching is exact and case-sensitive. On failure *f keeps its old value, so a default set by the
// caller survives.
bool parse_format(const std::string& s, Format* f) {
    struct Name { const char* name; Format f; };
    static const Name names[] = {{"gzip", Format::gzip},   {"gz", Format::gzip},     {"zlib", Format::zlib},
                                 {"deflate", Format::deflate}, {"raw", Format::deflate}, {"bzip2", Format::bzip2},
                                 {"bz2", Format::bzip2},   {"lz4", Format::lz4},     {"lzo", Format::lzo},
                                 {"lzop", Format::lzo}};
    for (const auto& n : names)
        if (s == n.name) {
            *f = n.f;
            return true;
        }
    return false;
}

bool format_from_suffix(const std::string& name, Format* f, std::size_t* suffix_len) {
    struct Suffix { const char* s; Format f; };
    // No entry is the tail of another, so the order of the table does not affect the result.
    static const Suffix suffixes[] = {{".gz", Format::gzip},   {".tgz", Format::gzip},  {".zz", Format::zlib},
                                      {".zlib", Format::zlib}, {".deflate", Format::deflate}, {".bz2", Format::bzip2},
                                      {".tbz2", Format::bzip2}, {".lz4", Format::lz4},   {".lzo", Format::lzo}};
    for (const auto& s : suffixes) {
        const std::size_t n = std::strlen(s.s);
        // The name must be longer than the suffix, so that something is left once it is cut off:
        // "a.gz" has 4 characters against 3 and matches, while a file called just ".gz" does not.
        if (name.size() > n && name.compare(name.size() - n, n, s.s) == 0) {
            *f = s.f;
            *suffix_len = n;
            return true;
        }
    }
    return false;
}

// Each test checks the length before it reads a byte, so a short or empty buffer gives false. Raw
// Deflate has no signature and is never reported, so the caller has to name it.
bool format_from_magic(const std::uint8_t* p, std::size_t n, Format* f) {
    if (n >= 2 && p[0] == 0x1F && p[1] == 0x8B) return *f = Format::gzip, true;
    if (n >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9') return *f = Format::bzip2, true;
    // These are the little-endian LZ4 magics: 0x184D2204 for a frame, 0x184C2102 for a legacy
    // frame, and 0x184D2A50 to 0x184D2A5F for skippable frames, which is why the first byte is
    // masked in the last test.
    if (n >= 4 && ((p[0] == 0x04 && p[1] == 0x22 && p[2] == 0x4D && p[3] == 0x18) ||
                   (p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4C && p[3] == 0x18) ||
                   ((p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18)))
        return *f = Format::lz4, true;
    // The signature has a zero byte in fifth place, so it is compared by length; a string
    // comparison would stop there.
    if (n >= 9 && std::memcmp(p, "\x89LZO\0\r\n\x1a\n", 9) == 0) return *f = Format::lzo, true;
    // A zlib stream has no fixed magic, only rules for its two header bytes: method 8 in the low
    // four bits, a window field of at most 7, and a big-endian 16-bit value divisible by 31. For
    // example 0x78 0x9C is 30876, which is 31 x 996.
    if (n >= 2 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0) return *f = Format::zlib, true;
    return false;
}

namespace {

// Clearing keeps the vector's capacity, so the out_ members that pass through here are reused from
// call to call. An empty buffer makes no sink call.
void emit(const Sink& sink, std::vector<std::uint8_t>& out) {
    if (!out.empty()) sink(out.data(), out.size());
    out.clear();
}

// One encoder codes the whole stream on the calling thread and writes the container's header and
// trailer itself. make_compressor picks it for the fastest setting only.
class DeflateCompressor : public Compressor {
public:
    DeflateCompressor(qelfmt::deflate::Container c, int level) { enc_.init(c, level); }
    void write(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        enc_.feed(in, n, out_);
        emit(sink, out_);
    }
    void finish(const Sink& sink) override {
        enc_.finish(out_);
        emit(sink, out_);
    }

private:
    qelfmt::deflate::Encoder enc_;
    std::vector<std::uint8_t> out_;
};

// Shared by the block formats: jobs coded on the pool, results written in
// the order of the input. At most 2 x threads blocks are in flight.
class OrderedBlocks {
public:
    // With one thread there is no pool and jobs run inside add. With 4 threads the limit is 8, so
    // a ninth pending block makes add wait for the oldest one.
    explicit OrderedBlocks(int threads) : pool_(threads > 1 ? new Pool(threads) : nullptr), limit_(2 * (threads > 1 ? threads : 1)) {}
    template <class F>
    void add(F job, const Sink& sink) {
        if (!pool_) {
            auto out = job();
            sink(out.data(), out.size());
            return;
        }
        // The queue keeps input order and only its front is taken, so it does not matter which job
        // finishes first. Waiting here also bounds the memory held when input arrives faster than
        // it can be coded.
        pending_.push_back(pool_->submit(std::move(job)));
        while (static_cast<int>(pending_.size()) > limit_) drain_one(sink);
    }
    void drain(const Sink& sink) {
        while (!pending_.empty()) drain_one(sink);
    }

private:
    void drain_one(const Sink& sink) {
        // The result is moved out before the pop, which destroys the future. The sink is called
        // from this thread, so it needs no locking against the workers.
        auto out = pending_.front().get();
        pending_.pop_front();
        sink(out.data(), out.size());
    }
    std::unique_ptr<Pool> pool_;
    int limit_;
    std::deque<std::future<std::vector<std::uint8_t>>> pending_;
};

// gzip, zlib and raw Deflate in independent pieces, as parallel gzip tools
// do: each 128 KiB piece is coded on its own with the 32 KiB before it as
// dictionary and ends on a byte boundary with an empty stored block, so the
// pieces join into one stream. Piece boundaries depend only on the input,
// so the output is the same for every thread count.
class ChunkedDeflateCompressor : public Compressor {
public:
    ChunkedDeflateCompressor(Format f, int level, int threads) : format_(f), level_(level), blocks_(threads) {}
    void write(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        header(sink);
        while (n > 0) {
            // buf_ starts with dict_ bytes of the previous piece, and only the bytes after them
            // count towards kPiece. With a 32 KiB dictionary and 100 KiB in buf_, 68 KiB are new
            // and 60 KiB still fit. When a full piece is waiting, take is 0 and the submit below
            // makes the room.
            const std::size_t take = std::min(n, kPiece - (buf_.size() - dict_));
            // The checksum covers plain data in input order, so it is taken here and not in the
            // jobs. Dictionary bytes were counted when they first arrived and are not seen again.
            check(in, take);
            buf_.insert(buf_.end(), in, in + take);
            in += take;
            n -= take;
            // A full piece waits until more input shows it is not the last.
            if (buf_.size() - dict_ == kPiece && n > 0) submit(false, sink);
        }
    }
    void finish(const Sink& sink) override {
        // Empty input may reach finish without any write, and the header must still come first.
        header(sink);
        // The last piece is submitted even when it holds no data, because the Deflate stream needs
        // its final block. The drain must come before the trailer, or the trailer would land among
        // the pieces.
        submit(true, sink);
        blocks_.drain(sink);
        std::uint8_t t[8];
        if (format_ == Format::gzip) {
            // gzip stores the CRC-32 and then the length modulo 2^32, both with the low byte
            // first. An input of 5 GiB is stored as 1 GiB, the bytes 00 00 00 40.
            for (int i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
            for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(total_ >> (8 * i));
            sink(t, 8);
        } else if (format_ == Format::zlib) {
            // zlib stores its Adler-32 with the high byte first, so i = 0 takes the top 8 bits.
            for (int i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(adler_ >> (24 - 8 * i));
            sink(t, 4);
        }
    }

private:
    static constexpr std::size_t kPiece = 128 * 1024, kDict = 32 * 1024;
    void header(const Sink& sink) {
        if (header_done_) return;
        header_done_ = true;
        // Only the last digit of the level shapes the header's hint, so levels 6, 16 and 26 give
        // the same header.
        const int effort = level_ % 10;
        if (format_ == Format::gzip) {
            const std::uint8_t h[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0,
                                        static_cast<std::uint8_t>(effort <= 1 ? 4 : effort >= 7 ? 2 : 0), 255};
            sink(h, 10);
        } else if (format_ == Format::zlib) {
            const unsigned flevel = effort <= 1 ? 0 : effort <= 5 ? 1 : effort == 6 ? 2 : 3;
            unsigned flg = flevel << 6;
            // Raises the low five bits until the two header bytes, read as one big-endian number,
            // divide by 31. At effort 6, flg starts as 0x80; 0x7880 leaves 3, so 28 is added and
            // the header becomes 78 9C. The amount is at most 31 and cannot reach the flag bits
            // above.
            flg += 31 - ((0x78u << 8) | flg) % 31;
            const std::uint8_t h[2] = {0x78, static_cast<std::uint8_t>(flg)};
            sink(h, 2);
        }
    }
    void check(const std::uint8_t* p, std::size_t n) {
        total_ += n;
        while (n > 0) {
            // The checksum calls take a signed 32-bit length, so a larger buffer goes through in
            // steps of at most 1 GiB that continue the same running value.
            const auto k = static_cast<std::int32_t>(std::min<std::size_t>(n, 1u << 30));
            if (format_ == Format::gzip) qelsCRC32_8u(p, k, &crc_);
            else if (format_ == Format::zlib) qelsAdler32_8u(p, k, &adler_);
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
    void submit(bool last, const Sink& sink) {
        auto piece = std::make_shared<std::vector<std::uint8_t>>(std::move(buf_));
        // The job may run after dict_ has been changed below, so it works on copies. The shared
        // pointer keeps the piece alive until both this call and the job are done with it.
        const std::size_t dict = dict_;
        const int level = level_;
        blocks_.add(
            [piece, dict, level, last] {
                std::vector<std::uint8_t> out;
                qelfmt::deflate::Encoder e;
                e.init(qelfmt::deflate::Container::raw, level, dict ? piece->data() : nullptr, dict);
                e.feed(piece->data() + dict, piece->size() - dict, out);
                // Only the last piece may carry the final block; one in the middle would end the
                // stream there for a decoder.
                if (last) e.finish(out);
                else e.finish_sync(out);
                return out;
            },
            sink);
        // The next piece starts with the last 32 KiB of this one.
        const std::size_t keep = std::min(piece->size(), kDict);
        // The job may already be reading the piece, so it is only read here as well. The copy lets
        // the next buffer grow to 160 KiB: 32 KiB of dictionary and 128 KiB of new data.
        buf_.assign(piece->end() - static_cast<std::ptrdiff_t>(keep), piece->end());
        dict_ = keep;
    }
    Format format_;
    int level_;
    OrderedBlocks blocks_;
    std::vector<std::uint8_t> buf_;
    // Bytes at the start of buf_ that were already coded with the previous piece; 0 until the
    // first piece is submitted.
    std::size_t dict_ = 0;
    bool header_done_ = false;
    std::uint32_t crc_ = 0, adler_ = 1;
    std::uint64_t total_ = 0;
};

// The splitter sets block boundaries on the calling thread, the jobs encode whole blocks, and
// writer_ joins the results. Only the middle step runs on the pool, since the other two depend on
// what came before.
class Bz2Compressor : public Compressor {
public:
    Bz2Compressor(int level, int threads) : split_(level), writer_(level), blocks_(threads) {}
    void write(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        while (n > 0) {
            const std::size_t used = split_.add(in, n);
            in += used;
            n -= used;
            // Input left over means that the splitter would take no more, so the block is ready. A
            // block that fills exactly as the input runs out stays in the splitter until the next
            // write or finish.
            if (n > 0) submit(sink);
        }
    }
    void finish(const Sink& sink) override {
        if (!split_.empty()) submit(sink);
        blocks_.drain(joined(sink));
        std::vector<std::uint8_t> out;
        writer_.finish(out);
        emit(sink, out);
    }

private:
    // Blocks are bit strings: the writer joins them in order.
    Sink joined(const Sink& sink) {
        return [this, sink](const std::uint8_t* p, std::size_t n) {
            // OrderedBlocks carries plain byte vectors, so the other fields travel as six bytes at
            // the end. For a block of 1000 bytes n is 1006, with the tail at 1000, its count at
            // 1001 and the CRC from 1002.
            qelfmt::bz2::EncodedBlock b;
            // The job's result carries the block's CRC and tail after its bytes.
            b.bytes.assign(p, p + n - 6);
            b.tail = p[n - 6];
            b.tail_count = p[n - 5];
            std::memcpy(&b.crc, p + n - 4, 4);
            std::vector<std::uint8_t> out;
            writer_.put_block(b, out);
            emit(sink, out);
        };
    }
    void submit(const Sink& sink) {
        auto raw = std::make_shared<qelfmt::bz2::RawBlock>(split_.take());
        blocks_.add(
            [raw] {
                qelfmt::bz2::EncodedBlock b;
                std::string err;
                qelfmt::bz2::encode_block(*raw, &b, &err);
                std::vector<std::uint8_t> out = std::move(b.bytes);
                out.push_back(b.tail);
                out.push_back(static_cast<std::uint8_t>(b.tail_count));
                std::uint8_t c[4];
                // The CRC is copied in the machine's own byte order and read back the same way in
                // joined, so both ends must change together.
                std::memcpy(c, &b.crc, 4);
                out.insert(out.end(), c, c + 4);
                return out;
            },
            joined(sink));
    }
    qelfmt::bz2::BlockSplitter split_;
    qelfmt::bz2::StreamWriter writer_;
    OrderedBlocks blocks_;
};

// Linked blocks refer to earlier ones and go through enc_ in sequence, while independent blocks
// are coded on the pool. In both modes enc_ writes the frame's header and end, so every block has
// to pass through it in order.
class Lz4Compressor : public Compressor {
public:
    Lz4Compressor(const qelfmt::lz4frame::Options& o, int threads)
        : opt_(o), enc_(o), blocks_(o.linked ? 1 : threads), block_(qelfmt::lz4frame::block_size(o.block_size_id)) {}
    void write(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        if (opt_.linked) {
            enc_.write(in, n, out_);
            emit(sink, out_);
            return;
        }
        // Called on each write and once more in finish, for empty input, so this relies on the
        // encoder to produce the header only once.
        enc_.header(out_);
        emit(sink, out_);
        while (n > 0) {
            const std::size_t take = std::min(n, block_ - buf_.size());
            buf_.insert(buf_.end(), in, in + take);
            in += take;
            n -= take;
            // A block needs no mark for being the last, so a full one is submitted at once. Input
            // that ends on a block boundary leaves buf_ empty for finish.
            if (buf_.size() == block_) submit(sink);
        }
    }
    void finish(const Sink& sink) override {
        if (!opt_.linked) {
            enc_.header(out_);
            emit(sink, out_);
            if (!buf_.empty()) submit(sink);
            blocks_.drain(joined(sink));
        }
        enc_.finish(out_);
        emit(sink, out_);
    }

private:
    // Each result is the block's content followed by its coded form and the
    // content length, so the frame checksum is taken in order.
    Sink joined(const Sink& sink) {
        return [this, sink](const std::uint8_t* p, std::size_t n) {
            std::uint64_t len;
            // For 65536 bytes of content coded in 1000, n is 66544: the length sits at 66536 and
            // the coded form lies between 65536 and there.
            std::memcpy(&len, p + n - 8, 8);
            const std::vector<std::uint8_t> coded(p + len, p + n - 8);
            enc_.put_coded_block(p, len, coded, out_);
            emit(sink, out_);
        };
    }
    void submit(const Sink& sink) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(buf_));
        // A moved-from vector has no promised content, and write computes the free room from
        // buf_.size(), so it is emptied explicitly.
        buf_.clear();
        const auto opt = opt_;
        blocks_.add(
            [data, opt] {
                std::vector<std::uint8_t> out = *data;
                // out already holds the content, and joined looks for the coded form straight
                // after it, so this call has to append.
                qelfmt::lz4frame::encode_independent_block(opt, data->data(), data->size(), out);
                const std::uint64_t len = data->size();
                std::uint8_t l[8];
                std::memcpy(l, &len, 8);
                out.insert(out.end(), l, l + 8);
                return out;
            },
            joined(sink));
    }
    qelfmt::lz4frame::Options opt_;
    qelfmt::lz4frame::Encoder enc_;
    OrderedBlocks blocks_;
    std::size_t block_;
    std::vector<std::uint8_t> buf_, out_;
};

// A job's result is the finished block and goes to the sink without a joining step. enc_ supplies
// only what stands before and after the blocks.
class LzoCompressor : public Compressor {
public:
    LzoCompressor(const qelfmt::lzop::Options& o, int threads) : opt_(o), enc_(o), blocks_(threads) {}
    void write(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        enc_.header(out_);
        emit(sink, out_);
        while (n > 0) {
            const std::size_t take = std::min(n, opt_.block_size - buf_.size());
            buf_.insert(buf_.end(), in, in + take);
            in += take;
            n -= take;
            if (buf_.size() == opt_.block_size) submit(sink);
        }
    }
    void finish(const Sink& sink) override {
        enc_.header(out_);
        emit(sink, out_);
        if (!buf_.empty()) submit(sink);
        // All blocks must be out before enc_ writes the end of the file.
        blocks_.drain(sink);
        enc_.finish(out_);
        emit(sink, out_);
    }

private:
    void submit(const Sink& sink) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(buf_));
        buf_.clear();
        const auto opt = opt_;
        blocks_.add(
            [data, opt] {
                std::vector<std::uint8_t> out;
                qelfmt::lzop::encode_block(opt, data->data(), data->size(), out);
                return out;
            },
            sink);
    }
    qelfmt::lzop::Options opt_;
    qelfmt::lzop::Encoder enc_;
    OrderedBlocks blocks_;
    std::vector<std::uint8_t> buf_, out_;
};

class InflateDecompressor : public Decompressor {
public:
    explicit InflateDecompressor(qelfmt::InflateFormat f) : s_(f), out_(1u << 20) {}
    bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        if (garbage_) return true;
        // A round can end because out_ is full while the decoder still holds output, so the loop
        // goes on even with no input left, until the decoder asks for more or the stream ends.
        while (true) {
            std::size_t used = 0, produced = 0;
            const auto r = s_.feed(in, n, used, out_.data(), out_.size(), produced);
            if (produced) sink(out_.data(), produced);
            in += used;
            n -= used;
            if (r == qelfmt::InflateResult::error) {
                err_ = std::string(s_.error_message()) + " at byte " + std::to_string(s_.total_in());
                return false;
            }
            if (r == qelfmt::InflateResult::end) {
                if (n == 0) return true;
                // After the end only a further gzip member is taken; other
                // bytes are extra data, ignored with a warning.
                if (used == 0 && produced == 0) {
                    garbage_ = true;
                    return true;
                }
                continue;
            }
            if (r == qelfmt::InflateResult::need_input && n == 0) return true;
        }
    }
    bool finish(const Sink& sink) override {
        // The empty feed brings out any output still held back before the decoder is asked whether
        // the stream is complete.
        if (!feed(nullptr, 0, sink)) return false;
        const auto r = s_.finish();
        if (r == qelfmt::InflateResult::end) return true;
        err_ = std::string(r == qelfmt::InflateResult::error ? s_.error_message() : "unexpected end of input") +
               " at byte " + std::to_string(s_.total_in());
        return false;
    }
    std::string error() const override { return err_; }
    std::string warning() const override { return garbage_ ? "trailing data after the stream ignored" : ""; }

private:
    qelfmt::InflateStream s_;
    std::vector<std::uint8_t> out_;
    std::string err_;
    bool garbage_ = false;
};

// Adapts decoders whose feed, finish and error already have the right shape. It leaves warning at
// the base class's empty string.
template <class D>
class FrameDecompressor : public Decompressor {
public:
    bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink) override { return d_.feed(in, n, sink); }
    bool finish(const Sink& sink) override { return d_.finish(sink); }
    std::string error() const override { return d_.error(); }

protected:
    D d_;
};

// Huffman decoding finds where each block ends, so it stays in order here;
// the later stages of each block run on the pool, results in input order.
class Bz2Decompressor : public Decompressor {
public:
    explicit Bz2Decompressor(int threads) {
        // Without a handler d_ is left to deliver its output through the sink passed to it.
        // pending_ then stays empty, and feed and finish add nothing of their own.
        if (threads <= 1) return;
        pool_ = std::make_unique<Pool>(threads);
        limit_ = 2 * threads;
        d_.set_block_handler([this](qelfmt::bz2::SymbolBlock&& b) {
            auto blk = std::make_shared<qelfmt::bz2::SymbolBlock>(std::move(b));
            // The job owns its block and scratch space and returns its error in the Result, so
            // workers never touch sink_ or err_.
            pending_.push_back(pool_->submit([blk] {
                Result r;
                qelfmt::ScratchVector<std::uint32_t> work;
                qelfmt::ScratchVector<std::uint8_t> block;
                r.ok = qelfmt::bz2::expand_block(*blk, work, block,
                                                 [&](const std::uint8_t* p, std::size_t n) { r.bytes.insert(r.bytes.end(), p, p + n); },
                                                 &r.error);
                return r;
            }));
            while (static_cast<int>(pending_.size()) > limit_)
                if (!drain_one()) return false;
            return true;
        });
    }
    bool feed(const std::uint8_t* in, std::size_t n, const Sink& sink) override {
        // The handler has no sink parameter and takes it from here. The pointer is set anew on
        // each call, as the caller's sink need not outlive the call.
        sink_ = &sink;
        const bool ok = d_.feed(in, n, sink);
        return ok && err_.empty();
    }
    bool finish(const Sink& sink) override {
        sink_ = &sink;
        bool ok = d_.finish(sink);
        while (!pending_.empty() && err_.empty()) drain_one();
        return ok && err_.empty();
    }
    std::string error() const override { return err_.empty() ? d_.error() : err_; }
    std::string warning() const override {
        return d_.trailing_garbage() ? "trailing garbage after the stream ignored" : "";
    }

private:
    struct Result {
        bool ok = false;
        std::string error;
        std::vector<std::uint8_t> bytes;
    };
    bool drain_one() {
        Result r = pending_.front().get();
        pending_.pop_front();
        if (!r.ok) {
            err_ = r.error;
            return false;
        }
        if (!r.bytes.empty()) (*sink_)(r.bytes.data(), r.bytes.size());
        return true;
    }
    qelfmt::bz2::Decompressor d_;
    std::unique_ptr<Pool> pool_;
    int limit_ = 0;
    std::deque<std::future<Result>> pending_;
    const Sink* sink_ = nullptr;
    std::string err_;
};

}  // namespace

std::unique_ptr<Compressor> make_compressor(const Settings& s, std::string* error) {
    using qelfmt::deflate::Container;
    const int threads = s.threads < 1 ? 1 : s.threads;
    switch (s.format) {
        case Format::gzip:
        case Format::zlib:
        case Format::deflate: {
            const Container c = s.format == Format::gzip ? Container::gzip
                                : s.format == Format::zlib ? Container::zlib
                                                           : Container::raw;
            // The fastest setting wins over level and threads: neither is looked at on this path.
            if (s.fastest) return std::make_unique<DeflateCompressor>(c, qelfmt::deflate::kFastestLevel);
            const int level = s.level < 0 ? 6 : s.level;
            if (level > qelfmt::deflate::kMaxLevel) {
                *error = "Deflate levels are 0 to 29";
                return nullptr;
            }
            (void)c;
            return std::make_unique<ChunkedDeflateCompressor>(s.format, level, threads);
        }
        case Format::bzip2: {
            const int level = s.level < 0 ? 9 : s.level;
            if (level < 1 || level > 9) {
                *error = "bzip2 block sizes are 1 to 9";
                return nullptr;
            }
            return std::make_unique<Bz2Compressor>(level, threads);
        }
        case Format::lz4: {
            qelfmt::lz4frame::Options o;
            o.linked = s.lz4_linked;
            o.block_size_id = s.lz4_block_id;
            o.content_checksum = s.lz4_content_checksum;
            o.block_checksum = s.lz4_block_checksum;
            o.acceleration = s.lz4_acceleration;
            const int level = s.level < 0 ? 1 : s.level;
            if (level > 12) {
                *error = "LZ4 levels are 1 to 12";
                return nullptr;
            }
            // Levels 1 and 2 leave hc_level at 0; from 3 up the level is passed on.
            o.hc_level = level >= 3 ? level : 0;
            return std::make_unique<Lz4Compressor>(o, threads);
        }
        case Format::lzo: {
            qelfmt::lzop::Options o;
            const int level = s.level < 0 ? 3 : s.level;
            if (level > 9) {
                *error = "lzo levels are 1 to 9";
                return nullptr;
            }
            // The level picks nothing but the method, so levels 2 to 9 give the same options.
            o.method = level <= 1 ? 2 : 0;
            o.crc32 = s.lzo_crc32;
            o.name = s.stored_name;
            o.mtime = s.mtime;
            o.mode = s.mode;
            return std::make_unique<LzoCompressor>(o, threads);
        }
    }
    *error = "unknown format";
    return nullptr;
}

std::unique_ptr<Decompressor> make_decompressor(Format f, int threads) {
    switch (f) {
        case Format::gzip: return std::make_unique<InflateDecompressor>(qelfmt::InflateFormat::gzip);
        case Format::zlib: return std::make_unique<InflateDecompressor>(qelfmt::InflateFormat::zlib);
        case Format::deflate: return std::make_unique<InflateDecompressor>(qelfmt::InflateFormat::raw);
        case Format::bzip2: return std::make_unique<Bz2Decompressor>(threads);
        case Format::lz4: return std::make_unique<FrameDecompressor<qelfmt::lz4frame::Decoder>>();
        case Format::lzo: return std::make_unique<FrameDecompressor<qelfmt::lzop::Decoder>>();
    }
    return nullptr;
}

}  // namespace qelz
