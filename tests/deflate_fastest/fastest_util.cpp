/*
 * Builds Huffman tables, drives the one-pass coder over a buffer in a series of calls, and decodes
 * the result with zlib and libdeflate for comparison. Positions, the hash table and the pending
 * bits live in one result object and carry over from call to call, so a split run continues the
 * same bit stream. The raw-stream builder sets the block bits as pending input, runs those calls,
 * then appends end-of-block and padding to the same bytes. Tables sampled from data must exist
 * before a tabled run, since its first call copies their header.
 */
#include "fastest_util.h"

#include <algorithm>
#include <libdeflate.h>
#include <zlib.h>

namespace fastest_test {

void fixed_tables(std::uint32_t* lit, std::uint32_t* dist) {
    // Deflate sends Huffman codes from their top bit while bytes fill from the lowest, so codes
    // are stored reversed. Symbol 144 has the 9-bit code 0x190, reversed 0x13, giving the entry
    // 0x90013.
    auto rev = [](std::uint32_t c, std::uint32_t n) {
        std::uint32_t r = 0;
        for (std::uint32_t i = 0; i < n; ++i) r |= ((c >> i) & 1u) << (n - 1 - i);
        return r;
    };
    for (std::uint32_t s = 0; s < 288; ++s) {
        std::uint32_t code, len;
        if (s < 144) { len = 8; code = 0x30 + s; }
        else if (s < 256) { len = 9; code = 0x190 + s - 144; }
        else if (s < 280) { len = 7; code = s - 256; }
        else { len = 8; code = 0xC0 + s - 280; }
        lit[s] = rev(code, len) | (len << 16);
    }
    for (std::uint32_t d = 0; d < 30; ++d) dist[d] = rev(d, 5) | (5u << 16);
}

Tables tables_from(const Bytes& sample) {
    Tables t;
    std::uint32_t lit_stat[286] = {}, dist_stat[30] = {};
    std::vector<std::int32_t> head(65536, -32768);
    // An empty sample leaves all counts at zero, from which the generator still builds complete
    // codes.
    if (!sample.empty()) {
        const std::uint8_t* p = sample.data();
        std::uint32_t rem = static_cast<std::uint32_t>(sample.size()), idx = 0;
        qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, 32768, head.data(), 65536, lit_stat, dist_stat, 2);
    }
    qelsDeflateLZ77FastestGenHuffTable_8u(lit_stat, dist_stat, t.lit, t.dist);
    qelsDeflateLZ77FastestGenHeader_8u(t.lit, t.dist, t.header, &t.header_bytes, &t.header_bits);
    return t;
}

Coded code_calls(const Bytes& data, std::vector<std::size_t> cuts, const CodeSetup& s) {
    if (cuts.empty() || cuts.back() != data.size()) cuts.push_back(data.size());
    Coded r;
    r.head.assign(s.hash_size, -static_cast<std::int32_t>(s.win_size));
    r.bit_buf = s.bit_buf;
    r.bit_count = s.bit_count;
    std::uint32_t index = 0;
    for (std::size_t ci = 0; ci < cuts.size(); ++ci) {
        const std::size_t cut = cuts[ci];
        const bool last = ci + 1 == cuts.size();
        // Skips cuts already passed, as an unsorted list can produce, and empty calls at the
        // start, unless the cut is the last and must flush.
        if (cut < index || (cut == 0 && !last)) continue;
        for (;;) {
            // The copy starts at position 0, so history stays directly before src, and ends at the
            // cut, so an overread leaves the allocation.
            Bytes buf(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
            if (buf.empty()) buf.reserve(1);
            std::uint8_t dummy = 0;
            const std::uint8_t* src = buf.empty() ? &dummy : buf.data() + index;
            std::uint32_t rem = static_cast<std::uint32_t>(cut - index), idx = index;
            // The first-call room applies while nothing has been consumed. With no limit set, 1000
            // remaining bytes get 2700.
            const std::size_t room = index == 0 && s.first_room ? s.first_room : s.room ? s.room : 2 * rem + 700;
            Bytes dst(room);
            std::uint32_t di = 0;
            const int flush = last ? s.final_flush : 0;
            QelStatus st;
            // Only position 0 takes the header; the header-less form refuses to start a stream
            // with tables.
            if (s.tables != nullptr && idx == 0)
                st = qelsDeflateLZ77FastestPrecompHeader_8u(&src, &rem, &idx, src, s.win_size, r.head.data(),
                                                            s.hash_size, &r.bit_buf, &r.bit_count, dst.data(),
                                                            static_cast<std::uint32_t>(room), &di, s.tables->lit,
                                                            s.tables->dist, s.tables->header, s.tables->header_bits,
                                                            flush);
            else
                st = qelsDeflateLZ77Fastest_8u(&src, &rem, &idx, src, s.win_size, r.head.data(), s.hash_size,
                                               &r.bit_buf, &r.bit_count, dst.data(), static_cast<std::uint32_t>(room),
                                               &di, s.tables ? s.tables->lit : nullptr,
                                               s.tables ? s.tables->dist : nullptr, flush);
            if (st != qelStatusOk) {
                r.ok = false;
                return r;
            }
            r.bytes.insert(r.bytes.end(), dst.begin(), dst.begin() + di);
            const std::uint32_t used = idx - index;
            index = idx;
            // Output without consumed input still counts as progress, so a limited room retries
            // until both stand still.
            if (s.room == 0 || rem == 0 || (used == 0 && di == 0)) break;
        }
    }
    r.consumed = index;
    r.index = index;
    return r;
}

namespace {
struct Writer {
    Bytes& out;
    std::uint32_t acc;
    std::uint32_t n;
    void put(std::uint32_t v, std::uint32_t bits) {
        // v must have no bits set above its width, or they would corrupt the next value.
        acc |= v << n;
        n += bits;
        while (n >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
};
}  // namespace

Bytes raw_stream(const Bytes& data, const std::vector<std::size_t>& cuts, CodeSetup setup) {
    // The final-block bit is 1 and the type sits above it: 1 + (2 << 1) = 5 for dynamic, 1 + (1 <<
    // 1) = 3 for fixed.
    setup.bit_buf = setup.tables ? 5 : 3;
    setup.bit_count = 3;
    Coded c = code_calls(data, cuts, setup);
    if (!c.ok) return {};
    Writer w{c.bytes, c.bit_buf, c.bit_count};
    if (setup.tables) w.put(setup.tables->lit[256] & 0xFFFF, setup.tables->lit[256] >> 16);
    else w.put(0, 7);
    // With 2 bits left, 6 zeros complete the byte; at 0 a whole stray byte would follow the
    // stream.
    if (w.n) w.put(0, 8 - w.n);
    return c.bytes;
}

bool zlib_inflate(const Bytes& stream, Bytes& out, int window_bits) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return false;
    out.clear();
    std::uint8_t buf[65536];
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    // Truncated input ends the loop with a code other than Z_STREAM_END, and leftover input also
    // counts as failure.
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ok;
}

bool libdeflate_inflate_raw(const Bytes& stream, std::size_t size, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // The spare byte lets a stream one byte too long show up in the returned size.
    out.assign(size + 1, 0);
    std::size_t n = 0;
    const auto rc = libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    out.resize(n);
    return rc == LIBDEFLATE_SUCCESS;
}

std::vector<std::size_t> random_cuts(std::size_t size, std::size_t count, std::uint64_t seed) {
    qeltest::Rng rng(seed);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < count && size > 0; ++i) cuts.push_back(rng.below(static_cast<std::uint32_t>(size)));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

}  // namespace fastest_test
