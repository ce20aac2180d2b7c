// Deflate / zlib / gzip decoding on top of the library's table builder and
// inflate loop. Every header field is read whole or not at all, so feed()
// can stop at any input byte and resume there.
#include "inflate/inflate_stream.h"

#include <algorithm>
#include <cstring>

#include "qeldc.h"

namespace qelfmt {

namespace {

// Must stay a power of two: win_pos wraps with & (kWindowSize - 1), so 32768 becomes 0 without a
// division.
constexpr std::uint32_t kWindowSize = 32768;
// The library takes 32-bit lengths; larger pieces are handed over in parts.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// Deflate sends the code-length code's lengths in this order, and a header may stop early. With
// nclen = 4 just symbols 16, 17, 18 and 0 get a length, and the rest keep the zeros set in
// dyn_counts.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The resume point of the parser. When input runs short step() leaves the phase as it is, so the
// next feed() re-enters the same case and carries on from the counters and partial bytes kept in
// Impl.
enum class Phase {
    detect,
    zlib_header,
    gzip_header,
    gzip_extra_len,
    gzip_extra,
    gzip_name,
    gzip_comment,
    gzip_hcrc,
    block_header,
    stored_len,
    stored_copy,
    dyn_counts,
    dyn_clens,
    dyn_lens,
    huffman,
    trailer,
    member_end,
    done,
    error,
};

// Huffman codes are defined from their top bit down, while the bit buffer is read from bit 0 up,
// so a code has to be mirrored before it can index a table. Code 110 (6) of length 3 becomes 011
// (3).
std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

}  // namespace

// All decoder state. What must survive a pause between feed() calls lives here, including
// half-read headers and unused bits. The in and out pointers and the offsets based on them hold
// for a single feed() call, which sets them anew.
struct InflateStream::Impl {
    InflateFormat requested = InflateFormat::zlib;
    InflateFormat fmt = InflateFormat::zlib;
    Phase phase = Phase::detect;
    const char* message = "";
    bool use_window = true;
    bool members_done = false;  // gzip: at least one whole member

    // bit buffer shared with the library
    std::uint32_t code = 0;
    // Number of unread bits in code, lowest bit first. pull() and hold_input() OR new bytes in
    // above this count, so the part of code above it has to be zero.
    std::uint32_t bits = 0;

    // the current call's buffers
    const std::uint8_t* in = nullptr;
    const std::uint8_t* in_end = nullptr;
    const std::uint8_t* in_start = nullptr;
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    std::size_t out_pos = 0;
    // Together with hist this splits the history: bytes before direct_base are in the window,
    // bytes from it on are still found in the caller's buffer.
    std::size_t direct_base = 0;  // output bytes of this call from here on are not yet in the window
    std::size_t check_base = 0;   // output bytes of this call from here on are not yet checksummed

    // history: `hist` bytes committed to the window of this stream or member
    std::unique_ptr<std::uint8_t[]> window;
    // Restarts at 0 for each gzip member, so that a distance cannot reach into the member before.
    // It also stays 0 when use_window is false, since commit() then returns before counting.
    std::uint64_t hist = 0;
    std::uint32_t win_pos = 0;

    // block state
    bool final_block = false;
    // Handed to the library and kept between its calls. It is set to 0 when a block starts, and
    // huffman_step() takes 0 after a call as the end of the block.
    std::int32_t mode = 0;
    std::uint32_t stored_left = 0;
    // idx serves two loops in turn: first it counts the code-length code's lengths up to nclen,
    // then the entries of lens up to nlit + ndist. It is set to 0 before each, and keeps the place
    // when input runs out.
    unsigned nlit = 0, ndist = 0, nclen = 0, idx = 0;
    std::uint16_t lens[288 + 32] = {};
    std::uint8_t clens[19] = {};
    std::uint16_t cl_table[128] = {};  // code-length code: length << 8 | symbol, 0 unreached

    // header and trailer bytes
    std::uint8_t hdr[10] = {};
    // Bytes of hdr filled so far. It lives across feed() calls, so whoever finishes with a header
    // field must set it back to 0 before the next gather(), or that one would return old bytes.
    unsigned hdr_n = 0;
    std::uint8_t gz_flags = 0;
    std::uint32_t gz_extra_left = 0;
    std::uint32_t header_crc = 0;
    std::uint32_t check = 0;
    std::uint32_t isize = 0;

    std::uint64_t total_in = 0, total_out = 0;

    // Kept between calls because a Huffman block can be interrupted at any point and goes on with
    // the same tables.
    QelInflateTable tbl;

    // The window's memory is kept. Its old contents need no clearing, because hist = 0 puts them
    // out of reach of the new stream.
    void reset(InflateFormat f) {
        requested = f;
        // Under detect, format() reports raw until two bytes have been seen and step() has chosen.
        fmt = f == InflateFormat::detect ? InflateFormat::raw : f;
        phase = f == InflateFormat::detect ? Phase::detect
                : f == InflateFormat::zlib ? Phase::zlib_header
                : f == InflateFormat::gzip ? Phase::gzip_header
                                           : Phase::block_header;
        message = "";
        members_done = false;
        code = bits = 0;
        hist = 0;
        win_pos = 0;
        hdr_n = 0;
        total_in = total_out = 0;
        start_member();
    }

    // Call it after fmt is set, because the check value starts at 1 for Adler-32 and at 0 for
    // CRC-32. Moving direct_base to out_pos also cuts off earlier output of the same call from the
    // new member's history.
    void start_member() {
        hist = 0;
        win_pos = 0;
        final_block = false;
        mode = 0;
        hdr_n = 0;
        header_crc = 0;
        isize = 0;
        check = fmt == InflateFormat::zlib ? 1u : 0u;
        direct_base = out_pos;
    }

    // Callers return the result at once. The error phase is left through reset() alone, so later
    // feed() calls repeat the error. The message pointer is stored, not copied, so pass a string
    // literal.
    InflateResult fail(const char* why) {
        message = why;
        phase = Phase::error;
        return InflateResult::error;
    }

    // --- input ---
    bool pull(unsigned n) {  // n <= 24
        // Loads no more bytes than n bits need. With n at most 24 the loop adds its last byte at
        // 23 bits or fewer, giving at most 31, so nothing is shifted out of the 32-bit buffer.
        // Short input leaves the bits already loaded for the next call.
        while (bits < n && in < in_end) {
            code |= static_cast<std::uint32_t>(*in++) << bits;
            bits += 8;
        }
        return bits >= n;
    }
    void drop(unsigned n) {
        // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for emptying
        // a full buffer.
        code = n >= 32 ? 0 : code >> n;
        bits -= n;
    }
    // Drops what is left of a partly read byte: with 13 bits held, 5 go and one whole byte stays.
    // Doing it again changes nothing, so the trailer case may repeat it on resuming.
    void align() { drop(bits & 7u); }
    // Byte-aligned input: whole bytes left in the bit buffer come first.
    bool next_byte(std::uint8_t& b) {
        if (bits >= 8) {
            b = static_cast<std::uint8_t>(code);
            drop(8);
            return true;
        }
        if (in == in_end) return false;
        b = *in++;
        return true;
    }
    bool peek_byte(unsigned k, std::uint8_t& b) const {  // k-th byte ahead, bit buffer aligned
        // Bytes in the bit buffer precede those at in. With one byte held, k = 0 reads the buffer
        // and k = 1 reads in[0]. Nothing is consumed, so the header phase chosen afterwards reads
        // the same bytes again.
        const unsigned held = bits / 8;
        if (k < held) {
            b = static_cast<std::uint8_t>(code >> (8 * k));
            return true;
        }
        if (static_cast<std::size_t>(in_end - in) <= k - held) return false;
        b = in[k - held];
        return true;
    }
    // Moves the remaining input into the (byte-aligned) bit buffer, so that a
    // caller feeding one byte at a time always sees its input consumed.
    void hold_input() {
        while (in < in_end && bits <= 24) {
            code |= static_cast<std::uint32_t>(*in++) << bits;
            bits += 8;
        }
    }
    // Collects n header bytes into hdr; false while input is short.
    bool gather(unsigned n) {
        std::uint8_t b;
        // Starts from hdr_n, so a field split over several feed() calls is put together piece by
        // piece. n = 0 succeeds at once, which is how a raw stream passes the trailer phase. n may
        // not exceed the 10 bytes of hdr.
        while (hdr_n < n) {
            if (!next_byte(b)) return false;
            hdr[hdr_n++] = b;
        }
        return true;
    }
    void header_crc_update(const std::uint8_t* p, std::size_t n) {
        if (n) qelsCRC32_8u(p, static_cast<std::int32_t>(n), &header_crc);
    }

    // --- output ---
    struct Sink {
        std::uint8_t* dst;
        std::size_t room;
        std::uint32_t dst_idx;
        // True when dst points into the window instead of the caller's buffer, in which case
        // produced() has to copy the bytes out.
        bool young;
    };

    // While the history is shorter than the window, output is decoded into
    // the window itself, so that a distance reaching before the start of
    // the stream is caught exactly; afterwards straight into the caller's
    // piece, with the window behind it.
    Sink sink() {
        const std::size_t user_room = out_len - out_pos;
        // With hist = 0 nothing precedes this call's output, so it can go straight to the caller,
        // and dst_idx tells how far back a distance may reach. At 32768 bytes the window is full
        // and direct output starts again.
        if (use_window && hist > 0 && hist < kWindowSize) {
            commit();
            // The window must not wrap while it is decoded into. At hist = 32000 the room is 768
            // bytes, and huffman_step() or stored_step() then asks for a new sink.
            const std::size_t room = std::min<std::size_t>(kWindowSize - hist, user_room);
            return {window.get() + hist, room, static_cast<std::uint32_t>(hist), true};
        }
        const std::size_t idx = out_pos - direct_base;
        return {out + out_pos, std::min(user_room, kMaxCall),
                static_cast<std::uint32_t>(std::min<std::size_t>(idx, kMaxCall)), false};
    }
    // Must follow each write to a sink. Young bytes are already in the window, so they are copied
    // to the caller and direct_base moves past them, which keeps commit() from adding them a
    // second time. Direct bytes wait for commit().
    void produced(const Sink& s, std::size_t n) {
        if (!n) return;
        if (s.young) {
            std::memcpy(out + out_pos, s.dst, n);
            out_pos += n;
            hist += n;
            win_pos = static_cast<std::uint32_t>(hist & (kWindowSize - 1));
            direct_base = out_pos;
        } else {
            out_pos += n;
        }
    }
    // Moves this call's output since direct_base into the window.
    void commit() {
        std::size_t n = out_pos - direct_base;
        if (!use_window || !n) {
            direct_base = out_pos;
            return;
        }
        const std::uint8_t* p = out + direct_base;
        // When the new output alone fills the window, its last 32768 bytes replace everything and
        // the oldest one lands at index 0. Otherwise the copy may wrap: with win_pos = 32000 and n
        // = 1000, 768 bytes go to the end and 232 to the start.
        if (n >= kWindowSize) {
            std::memcpy(window.get(), p + n - kWindowSize, kWindowSize);
            win_pos = 0;
        } else {
            std::size_t first = std::min<std::size_t>(n, kWindowSize - win_pos);
            std::memcpy(window.get() + win_pos, p, first);
            std::memcpy(window.get(), p + first, n - first);
            win_pos = static_cast<std::uint32_t>((win_pos + n) & (kWindowSize - 1));
        }
        hist += n;
        direct_base = out_pos;
    }
    void flush_check() {
        std::size_t n = out_pos - check_base;
        const std::uint8_t* p = out + check_base;
        // Wraps modulo 2^32, just as the gzip length field does, so members over 4 GiB still
        // compare equal.
        isize += static_cast<std::uint32_t>(n);
        while (n && fmt != InflateFormat::raw) {
            const std::size_t k = std::min(n, kMaxCall);
            if (fmt == InflateFormat::zlib) qelsAdler32_8u(p, static_cast<std::int32_t>(k), &check);
            else qelsCRC32_8u(p, static_cast<std::int32_t>(k), &check);
            p += k;
            n -= k;
        }
        // Moved on even for raw streams, so each output byte is counted once although both the
        // trailer case and feed() call this.
        check_base = out_pos;
    }

    // --- parsing steps; each returns true to go on, false to stop with *r ---
    bool step(InflateResult& r);
    bool huffman_step(InflateResult& r);
    bool stored_step(InflateResult& r);
    bool dyn_lens_step(InflateResult& r);
    bool build_cl_table();

    InflateResult feed(const std::uint8_t* src, std::size_t src_len, std::size_t& used, std::uint8_t* dst,
                       std::size_t dst_len, std::size_t& out_used);
};

// Checks the 19 lengths in clens and fills a table indexed by the next 7 input bits, 7 being the
// longest length a 3-bit field can give. Returns false if the lengths form no usable prefix code.
bool InflateStream::Impl::build_cl_table() {
    unsigned count[8] = {};
    for (unsigned i = 0; i < 19; ++i) ++count[clens[i]];
    count[0] = 0;
    unsigned v = 0, lmax = 0, lmin = 0;
    for (unsigned l = 1; l < 8; ++l)
        if (count[l]) {
            if (!lmin) lmin = l;
            lmax = l;
        }
    if (!lmax) return false;
    for (unsigned l = lmin; l <= lmax; ++l) {
        // v counts the codes of length l taken so far, including those below shorter codes.
        // Lengths 1, 2, 2 give v = 1, then 2 * 1 + 2 = 4 = 1 << 2, a complete code. A value above
        // 1 << l means too many codes.
        v = 2 * v + count[l];
        if (v > (1u << l)) return false;
    }
    // An incomplete code is refused, except for a single code of length 1. That one leaves the odd
    // table entries 0, which dyn_lens_step() reports if the data runs into them.
    if (v != (1u << lmax) && !(v == 1 && lmax == 1)) return false;
    std::uint32_t next[9] = {};
    // First code of each length. For lengths 1, 2, 2 next[2] = 2 * (0 + 1) = 2, so the codes are
    // 0, 10 and 11. The step for l = 7 writes next[8], hence nine entries.
    for (unsigned l = 1; l < 8; ++l) next[l + 1] = 2 * (next[l] + count[l]);
    std::fill(std::begin(cl_table), std::end(cl_table), std::uint16_t{0});
    for (unsigned s = 0; s < 19; ++s) {
        const unsigned l = clens[s];
        if (!l) continue;
        // Bits above the code belong to whatever follows it, so each value of them gets the same
        // entry. Code 10 of length 2 mirrors to 01 and fills 1, 5, 9 and so on, 32 of the 128
        // entries.
        for (std::uint32_t i = reverse_bits(next[l]++, l); i < 128; i += 1u << l)
            cl_table[i] = static_cast<std::uint16_t>((l << 8) | s);
    }
    return true;
}

// Reads the nlit + ndist code lengths into lens, then has the library build its tables. If input
// runs out, idx and lens keep what was decoded and the unused bits return to code, so the next
// call goes on at the next symbol.
bool InflateStream::Impl::dyn_lens_step(InflateResult& r) {
    const unsigned total = nlit + ndist;
    // A 64-bit copy of the bit buffer, filled 8 bytes at a time where the
    // input allows; bytes it holds beyond 32 bits go back at the end.
    std::uint64_t buf = code;
    unsigned n = bits;
    const std::uint8_t* p = in;
    const std::uint8_t* const p0 = in;
    auto fill = [&] {
        if (in_end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            buf |= w << n;
            // Counts just the whole bytes that fit: with n = 5, p moves by 58 >> 3 = 7 and n
            // becomes 61. Part of the next byte may already sit above bit n. That does no harm, as
            // the next fill ORs the same bits into the same place.
            p += (63 - n) >> 3;
            n |= 56;
        } else {
            while (n <= 56 && p < in_end) {
                buf |= std::uint64_t{*p++} << n;
                n += 8;
            }
        }
    };
    // Has to run before each way out of the loop, since code, bits and in are out of date until
    // then. Whole bytes go back until 32 bits or fewer remain, and the mask clears the bits above
    // n that a wide fill left behind.
    auto put_back = [&] {
        while (n > 32 && p > p0) {
            --p;
            n -= 8;
        }
        code = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
        bits = n;
        in = p;
    };
    while (idx < total) {
        if (n < 14) fill();  // a code and its extra bits take at most 7 + 7
        const std::uint16_t e = cl_table[buf & 127u];
        const unsigned len = e >> 8, sym = e & 0xFF;
        if (!len) {
            if (n < 7) break;  // input ended; more bits may reach a code
            put_back();
            r = fail("invalid code-length code in dynamic block header");
            return false;
        }
        const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0;
        // The symbol is taken only together with its extra bits. Breaking here consumes nothing,
        // so a resumed call looks the same code up again.
        if (n < len + extra) break;
        const unsigned x = static_cast<unsigned>(buf >> len) & ((1u << extra) - 1u);
        unsigned rep;
        std::uint16_t val;
        if (sym < 16) {
            rep = 1;
            val = static_cast<std::uint16_t>(sym);
        } else if (sym == 16) {
            if (idx == 0) {
                put_back();
                r = fail("dynamic block header repeats a length before the first one");
                return false;
            }
            rep = 3 + x;
            // Symbol 16 may copy the last literal/length code length into the distance part,
            // because both sets are read as one sequence.
            val = lens[idx - 1];
        } else {
            // Symbol 17 stands for 3 to 10 zeros and symbol 18 for 11 to 138. For example 18 with
            // x = 127 gives 11 + 127 = 138.
            rep = (sym == 17 ? 3 : 11) + x;
            val = 0;
        }
        // Tested before anything is written. As total is at most 286 + 30 = 316, this also keeps
        // the writes inside lens, which has 320 entries.
        if (idx + rep > total) {
            put_back();
            r = fail("dynamic block header gives more code lengths than declared");
            return false;
        }
        buf >>= len + extra;
        n -= len + extra;
        for (unsigned k = 0; k < rep; ++k) lens[idx++] = val;
    }
    put_back();
    if (idx < total) {
        r = InflateResult::need_input;
        return false;
    }
    // nlit is at least 257, so entry 256 was written for this block and is not left over from an
    // earlier one.
    if (lens[256] == 0) {
        r = fail("dynamic block has no end-of-block code");
        return false;
    }
    if (qelsInflateBuildHuffTable(lens, nlit, ndist, &tbl) != qelStatusOk) {
        r = fail("invalid literal/length or distance code in dynamic block header");
        return false;
    }
    mode = 0;
    phase = Phase::huffman;
    return true;
}

// Copies a stored block in as many pieces as sinks and input call for. A length of 0 skips the
// loop and goes straight on. Full output is reported before missing input.
bool InflateStream::Impl::stored_step(InflateResult& r) {
    while (stored_left) {
        const Sink s = sink();
        if (s.room == 0) {
            r = InflateResult::need_output;
            return false;
        }
        std::size_t n = std::min<std::size_t>(s.room, stored_left);
        // Header reading may have left whole bytes in the bit buffer. They come before in and must
        // be written first; the loop then takes a new sink for the rest.
        if (bits >= 8) {
            std::size_t k = 0;
            while (k < n && bits >= 8) {
                s.dst[k++] = static_cast<std::uint8_t>(code);
                drop(8);
            }
            n = k;
        } else {
            n = std::min<std::size_t>(n, static_cast<std::size_t>(in_end - in));
            if (n == 0) {
                r = InflateResult::need_input;
                return false;
            }
            std::memcpy(s.dst, in, n);
            in += n;
        }
        produced(s, n);
        stored_left -= static_cast<std::uint32_t>(n);
    }
    phase = final_block ? Phase::trailer : Phase::block_header;
    return true;
}

// Runs the library once on the current sink and sorts out why it stopped: bad data, end of block,
// no room or no input. Returning true makes feed() call step() again, either for the next phase or
// for another round with a fresh sink.
bool InflateStream::Impl::huffman_step(InflateResult& r) {
    const Sink s = sink();
    const std::size_t src_avail = std::min<std::size_t>(static_cast<std::size_t>(in_end - in), kMaxCall);
    static const std::uint8_t dummy = 0;
    static std::uint8_t dummy_out;
    // With no input or no room the library gets a valid address and a length of 0 instead of a
    // null pointer.
    const std::uint8_t* src = src_avail ? in : &dummy;
    std::int32_t src_len = static_cast<std::int32_t>(src_avail);
    std::uint8_t* dst = s.room ? s.dst : &dummy_out;
    std::int32_t dst_len = static_cast<std::int32_t>(s.room);
    // Young output is decoded inside the window with the whole history before
    // it, so no separate window is needed then.
    const bool behind = hist && !s.young;
    tbl.window = behind ? window.get() : nullptr;
    tbl.windowSize = behind ? kWindowSize : 0;
    const std::uint32_t widx = behind ? win_pos : 0;
    const QelStatus st =
        qelsInflate_8u(&src, &src_len, &code, &bits, widx, &dst, &dst_len, s.dst_idx, &mode, &tbl);
    // Skipped when src was the dummy, since in would otherwise leave the caller's buffer.
    if (src_avail) in = src;
    // dst_len comes back as the room left over. The output is booked before the status is looked
    // at, so bytes decoded ahead of an error still count in out_used.
    const std::size_t written = s.room - static_cast<std::size_t>(dst_len);
    produced(s, written);
    if (st != qelStatusOk) {
        r = fail("invalid compressed data (bad code or distance too far back)");
        return false;
    }
    if (mode == 0) {
        phase = final_block ? Phase::trailer : Phase::block_header;
        return true;
    }
    if (dst_len == 0 && mode == 2) {
        if (out_pos < out_len) return true;  // only the window's room was used up
        r = InflateResult::need_output;
        return false;
    }
    if (in < in_end) return true;  // the source was handed over in parts
    r = InflateResult::need_input;
    return false;
}

// Does one phase's work. Leaving the switch with break, or by goto from inside a loop, means the
// input is used up and ends in need_input with the phase unchanged.
bool InflateStream::Impl::step(InflateResult& r) {
    std::uint8_t b;
    switch (phase) {
    case Phase::detect: {
        std::uint8_t b0, b1;
        if (!peek_byte(0, b0) || !peek_byte(1, b1)) {
            // A single byte cannot settle the format. It moves to the bit buffer and counts as
            // consumed, so the caller need not offer it again.
            hold_input();
            r = InflateResult::need_input;
            return false;
        }
        if (b0 == 0x1F && b1 == 0x8B) {
            fmt = InflateFormat::gzip;
            // Low four bits 8, high four bits at most 7 and a 16-bit value divisible by 31 mark a
            // zlib header: 78 9C is 30876 = 31 * 996. Raw data can meet this test by chance, so
            // pass the format explicitly where it is known.
            phase = Phase::gzip_header;
        } else if ((b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0) {
            fmt = InflateFormat::zlib;
            phase = Phase::zlib_header;
        } else {
            fmt = InflateFormat::raw;
            phase = Phase::block_header;
        }
        start_member();
        return true;
    }
    case Phase::zlib_header: {
        if (!gather(2)) break;
        const unsigned cmf = hdr[0], flg = hdr[1];
        if (((cmf << 8) | flg) % 31 != 0) {
            r = fail("incorrect zlib header check");
            return false;
        }
        if ((cmf & 0x0F) != 8) {
            r = fail("unsupported zlib compression method");
            return false;
        }
        if ((cmf >> 4) > 7) {
            r = fail("invalid zlib window size");
            return false;
        }
        if (flg & 0x20) {
            r = fail("zlib stream needs a preset dictionary, which is not supported");
            return false;
        }
        hdr_n = 0;
        phase = Phase::block_header;
        return true;
    }
    case Phase::gzip_header: {
        if (!gather(10)) break;
        if (hdr[0] != 0x1F || hdr[1] != 0x8B) {
            r = fail("not a gzip stream (bad magic)");
            return false;
        }
        if (hdr[2] != 8) {
            r = fail("unsupported gzip compression method");
            return false;
        }
        if (hdr[3] & 0xE0) {
            r = fail("reserved gzip header flags set");
            return false;
        }
        gz_flags = hdr[3];
        // The header CRC covers each header byte up to its own field, so the cases below add what
        // they read as they go, and it survives a pause in mid-header.
        header_crc = 0;
        header_crc_update(hdr, 10);
        hdr_n = 0;
        phase = Phase::gzip_extra_len;
        return true;
    }
    case Phase::gzip_extra_len:
        if (!(gz_flags & 0x04)) {
            phase = Phase::gzip_name;
            return true;
        }
        if (!gather(2)) break;
        header_crc_update(hdr, 2);
        gz_extra_left = hdr[0] | (hdr[1] << 8);
        hdr_n = 0;
        phase = Phase::gzip_extra;
        return true;
    case Phase::gzip_extra:
        while (gz_extra_left) {
            // A plain break would just leave the while loop and carry on as if the field were
            // complete.
            if (!next_byte(b)) goto short_input;
            header_crc_update(&b, 1);
            --gz_extra_left;
        }
        phase = Phase::gzip_name;
        return true;
    case Phase::gzip_name:
    case Phase::gzip_comment: {
        const std::uint8_t flag = phase == Phase::gzip_name ? 0x08 : 0x10;
        if (gz_flags & flag) {
            // No position is kept inside the string: on resuming, the loop goes on with the next
            // byte until it has read the closing zero.
            do {
                if (!next_byte(b)) goto short_input;
                header_crc_update(&b, 1);
            } while (b != 0);
        }
        phase = phase == Phase::gzip_name ? Phase::gzip_comment : Phase::gzip_hcrc;
        return true;
    }
    case Phase::gzip_hcrc:
        if (gz_flags & 0x02) {
            if (!gather(2)) break;
            // The field holds the low 16 bits of the CRC-32, low byte first.
            if (static_cast<std::uint32_t>(hdr[0] | (hdr[1] << 8)) != (header_crc & 0xFFFFu)) {
                r = fail("gzip header CRC mismatch");
                return false;
            }
            hdr_n = 0;
        }
        check = 0;
        phase = Phase::block_header;
        return true;
    case Phase::block_header: {
        if (!pull(3)) break;
        final_block = code & 1u;
        const unsigned type = (code >> 1) & 3u;
        drop(3);
        if (type == 0) {
            // A stored block's length starts on a byte boundary, so the bits left after the 3-bit
            // block header are padding.
            align();
            hdr_n = 0;
            phase = Phase::stored_len;
        } else if (type == 1) {
            tbl.kind = 0;
            mode = 0;
            phase = Phase::huffman;
        } else if (type == 2) {
            phase = Phase::dyn_counts;
        } else {
            r = fail("invalid block type");
            return false;
        }
        return true;
    }
    case Phase::stored_len: {
        if (!gather(4)) break;
        const unsigned len = hdr[0] | (hdr[1] << 8), nlen = hdr[2] | (hdr[3] << 8);
        hdr_n = 0;
        // The second number must be the bitwise complement of the first: length 5 (0005) needs
        // FFFA.
        if ((len ^ 0xFFFFu) != nlen) {
            r = fail("stored block length does not match its complement");
            return false;
        }
        stored_left = len;
        phase = Phase::stored_copy;
        return true;
    }
    case Phase::stored_copy:
        return stored_step(r);
    case Phase::dyn_counts:
        if (!pull(14)) break;
        nlit = (code & 31u) + 257;
        ndist = ((code >> 5) & 31u) + 1;
        nclen = ((code >> 10) & 15u) + 4;
        drop(14);
        // The 5-bit fields can give up to 288 and 32, but Deflate has no use for literal/length
        // codes above 286 or distance codes above 30.
        if (nlit > 286 || ndist > 30) {
            r = fail("too many length or distance codes in dynamic block header");
            return false;
        }
        idx = 0;
        std::memset(clens, 0, sizeof clens);
        phase = Phase::dyn_clens;
        return true;
    case Phase::dyn_clens:
        while (idx < nclen) {
            if (!pull(3)) goto short_input;
            clens[kCodeLengthOrder[idx++]] = static_cast<std::uint8_t>(code & 7u);
            drop(3);
        }
        if (!build_cl_table()) {
            r = fail("invalid code-length code in dynamic block header");
            return false;
        }
        idx = 0;
        phase = Phase::dyn_lens;
        return true;
    case Phase::dyn_lens:
        return dyn_lens_step(r);
    case Phase::huffman:
        return huffman_step(r);
    case Phase::trailer: {
        align();
        const unsigned need = fmt == InflateFormat::gzip ? 8 : fmt == InflateFormat::zlib ? 4 : 0;
        if (!gather(need)) break;
        hdr_n = 0;
        // The output of the current call has not been checksummed yet, so this must come before
        // the comparisons below.
        flush_check();
        if (fmt == InflateFormat::zlib) {
            // zlib stores its check value high byte first, unlike gzip, whose two trailer fields
            // are low byte first.
            const std::uint32_t want = (std::uint32_t{hdr[0]} << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
            if (want != check) {
                r = fail("incorrect Adler-32 check value");
                return false;
            }
        } else if (fmt == InflateFormat::gzip) {
            std::uint32_t crc, len;
            std::memcpy(&crc, hdr, 4);
            std::memcpy(&len, hdr + 4, 4);
            if (crc != check) {
                r = fail("incorrect gzip CRC-32");
                return false;
            }
            if (len != isize) {
                r = fail("incorrect gzip length");
                return false;
            }
        }
        commit();
        if (fmt == InflateFormat::gzip) {
            members_done = true;
            phase = Phase::member_end;
        } else {
            phase = Phase::done;
        }
        return true;
    }
    case Phase::member_end: {
        std::uint8_t b0, b1;
        // The phase stays at member_end, so although end is returned here, a later feed() can
        // still start another member.
        if (!peek_byte(0, b0)) {
            r = InflateResult::end;
            return false;
        }
        if (b0 != 0x1F) {
            phase = Phase::done;
            return true;
        }
        // A lone 1F may be the first half of the next member's magic. It is held until the second
        // byte arrives; finish() accepts the stream as complete in this state too.
        if (!peek_byte(1, b1)) {
            hold_input();
            r = InflateResult::need_input;
            return false;
        }
        if (b1 != 0x8B) {
            phase = Phase::done;
            return true;
        }
        start_member();
        phase = Phase::gzip_header;
        return true;
    }
    case Phase::done: {
        // hand back whole bytes read ahead from this call's input
        std::size_t give = bits / 8;
        // Bytes read in earlier calls were already reported as used and cannot be returned. With
        // 24 bits held and 2 bytes read in this call, 2 go back and 1 stays in the buffer.
        give = std::min<std::size_t>(give, static_cast<std::size_t>(in - in_start));
        in -= give;
        bits -= static_cast<std::uint32_t>(8 * give);
        code &= bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
        r = InflateResult::end;
        return false;
    }
    case Phase::error:
        r = InflateResult::error;
        return false;
    }
short_input:
    r = InflateResult::need_input;
    return false;
}

InflateResult InflateStream::Impl::feed(const std::uint8_t* src, std::size_t src_len, std::size_t& used,
                                        std::uint8_t* dst, std::size_t dst_len, std::size_t& out_used) {
    in = src_len ? src : nullptr;
    // used is the distance from here to in at the end, so moving in back in the done phase lowers
    // it.
    in_start = in;
    in_end = in ? in + src_len : nullptr;
    out = dst_len ? dst : nullptr;
    out_len = dst_len ? dst_len : 0;
    out_pos = direct_base = check_base = 0;
    // Allocated on the first feed() and kept through reset(). With use_window false it is never
    // created.
    if (use_window && !window) window.reset(new std::uint8_t[kWindowSize]());
    InflateResult r = InflateResult::need_input;
    while (step(r)) {
    }
    // The caller may reuse its output buffer after this call, so the new bytes must be checksummed
    // and saved to the window now. After an error neither is needed, since decoding cannot go on.
    if (phase != Phase::error) {
        flush_check();
        commit();
    }
    used = static_cast<std::size_t>(in - in_start);
    out_used = out_pos;
    total_in += used;
    total_out += out_pos;
    return r;
}

InflateStream::InflateStream(InflateFormat format) : impl_(new Impl) { impl_->reset(format); }
InflateStream::~InflateStream() = default;

void InflateStream::reset(InflateFormat format) { impl_->reset(format); }

InflateResult InflateStream::feed(const std::uint8_t* in, std::size_t in_len, std::size_t& in_used,
                                  std::uint8_t* out, std::size_t out_len, std::size_t& out_used) {
    return impl_->feed(in, in_len, in_used, out, out_len, out_used);
}

InflateResult InflateStream::finish() {
    Impl& s = *impl_;
    if (s.phase == Phase::error) return InflateResult::error;
    // A raw or zlib stream has to have reached done. For gzip, standing between members is also a
    // proper end.
    if (s.phase == Phase::done || (s.phase == Phase::member_end && s.members_done)) return InflateResult::end;
    // This puts the stream into the error phase, so feed() cannot continue it afterwards without a
    // reset().
    return s.fail("unexpected end of input: the stream is truncated");
}

const char* InflateStream::error_message() const { return impl_->message; }
InflateFormat InflateStream::format() const { return impl_->fmt; }
std::uint64_t InflateStream::total_in() const { return impl_->total_in; }
std::uint64_t InflateStream::total_out() const { return impl_->total_out; }

InflateResult inflate_buffer(InflateFormat format, const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                             std::size_t out_cap, std::size_t* out_len, std::size_t* in_used, std::string* error) {
    InflateStream::Impl s;
    // Matches are read from out itself, which works because the whole output is produced by a
    // single feed() call.
    s.use_window = false;  // the whole output stays in place
    s.reset(format);
    std::size_t used = 0, produced = 0;
    InflateResult r = s.feed(in, in_len, used, out, out_cap, produced);
    // No more input will come, so need_input means truncation, except after a whole gzip member,
    // where a single trailing 1F is all that was left to look at.
    if (r == InflateResult::need_input) r = s.phase == Phase::member_end && s.members_done ? InflateResult::end
                                                                                      : s.fail("unexpected end of input: the stream is truncated");
    if (out_len) *out_len = produced;
    if (in_used) *in_used = used;
    if (r == InflateResult::error && error) *error = s.message;
    return r;
}

bool inflate_to_vector(InflateFormat format, const std::uint8_t* in, std::size_t in_len,
                       std::vector<std::uint8_t>& out, std::string* error) {
    InflateStream s(format);
    out.clear();
    std::size_t pos = 0;
    std::vector<std::uint8_t>& v = out;
    // Starts at four times the input size, at least 4096 bytes, and doubles when full. Growing may
    // move the data, but matches reach older output through the stream's window, and v.data() is
    // fetched anew for each call.
    v.resize(std::max<std::size_t>(in_len * 4, 4096));
    for (;;) {
        std::size_t used = 0, produced = 0;
        const InflateResult r = s.feed(in, in_len, used, v.data() + pos, v.size() - pos, produced);
        in += used;
        in_len -= used;
        pos += produced;
        if (r == InflateResult::need_output) {
            v.resize(v.size() * 2);
            continue;
        }
        // Trims the vector to what was decoded. This also happens on failure, so out then holds
        // the output up to the error.
        v.resize(pos);
        if (r == InflateResult::need_input) {
            if (s.finish() == InflateResult::end) return true;
        } else if (r == InflateResult::end) {
            return true;
        }
        if (error) *error = s.error_message();
        return false;
    }
}

}  // namespace qelfmt
