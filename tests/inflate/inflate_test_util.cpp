/*
 * Makes compressed input for the inflate tests. The three peer encoders (zlib, libdeflate and
 * ISA-L) each turn a whole buffer into one finished stream and throw if that fails. For hand-made
 * blocks, complete_lengths supplies code lengths and BitWriter packs codes and plain bit fields
 * into bytes. A BitWriter keeps its unfinished byte between calls, so finish must come last.
 */
#include "inflate_test_util.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace inflatetest {

Bytes zlib_compress(const Bytes& data, int level, int strategy, int window_bits, int mem_level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The whole stream has to fit, because deflate is called once with Z_FINISH and anything but
    // Z_STREAM_END throws.
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes libdeflate_compress(const Bytes& data, int level, int format) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    // The bound is for raw Deflate; the 32 bytes leave room for the wrapper, 6 bytes for zlib or
    // 18 for a plain gzip header and trailer.
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()) + 32);
    size_t n = format == 0   ? libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size())
               : format == 1 ? libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size())
                             : libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    // libdeflate reports output that does not fit as size 0.
    if (!n) throw std::runtime_error("libdeflate");
    out.resize(n);
    return out;
}

Bytes isal_compress(const Bytes& data, int level, int format) {
    static const unsigned kLevelBuf[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                         ISAL_DEF_LVL3_DEFAULT};
    isal_zstream z;
    isal_deflate_init(&z);
    // The level indexes the table, so it must be 0 to 3. The stream holds only a pointer to this
    // buffer, which has to live until the loop ends.
    Bytes level_buf(kLevelBuf[level]);
    Bytes out(data.size() * 2 + 1024);
    z.level = static_cast<uint32_t>(level);
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf.size());
    z.gzip_flag = format == 0 ? IGZIP_DEFLATE : format == 1 ? IGZIP_ZLIB : IGZIP_GZIP;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uint32_t>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(out.size());
    // A full output buffer counts as failure, so the loop cannot go on without room.
    while (z.internal_state.state != ZSTATE_END)
        if (isal_deflate(&z) != COMP_OK || z.avail_out == 0) throw std::runtime_error("isal");
    out.resize(z.total_out);
    return out;
}

std::vector<std::uint16_t> complete_lengths(unsigned n, unsigned max_len, std::uint32_t seed) {
    // a chain 1, 2, ..., max_len - 1, max_len, max_len; then split the
    // shortest leaf into two one bit longer until there are n
    std::vector<std::uint16_t> v;
    for (unsigned l = 1; l < max_len; ++l) v.push_back(static_cast<std::uint16_t>(l));
    v.push_back(static_cast<std::uint16_t>(max_len));
    v.push_back(static_cast<std::uint16_t>(max_len));
    // Replacing a leaf of l bits by two of l + 1 keeps the code complete. For n = 5 and max_len =
    // 3, the chain 1, 2, 3, 3 becomes 2, 2, 2, 3, 3.
    while (v.size() < n) {
        auto it = std::min_element(v.begin(), v.end());
        const std::uint16_t l = static_cast<std::uint16_t>(*it + 1);
        *it = l;
        // The old leaf is updated before this call, which may reallocate and invalidate the
        // iterator.
        v.push_back(l);
    }
    std::sort(v.begin(), v.end());
    if (seed) {
        qeltest::Rng rng(seed);
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(static_cast<std::uint32_t>(i))]);
    }
    return v;
}

void BitWriter::put(std::uint32_t v, unsigned bits) {
    // At most 7 bits wait in acc between calls, so 32 more fit. The mask drops higher bits of v,
    // and a width of 0 adds nothing.
    acc |= static_cast<std::uint64_t>(v & ((1ull << bits) - 1)) << n;
    n += bits;
    while (n >= 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        n -= 8;
    }
}

void BitWriter::put_code(std::uint32_t code, unsigned len) {
    // One bit at a time reverses the order: code 110 of 3 bits fills the next free bits with 1, 1,
    // 0 from the lowest up.
    for (unsigned i = len; i-- > 0;) put((code >> i) & 1u, 1);
}

Bytes BitWriter::finish() {
    // The last partial byte is filled up with zero bits.
    if (n) out.push_back(static_cast<std::uint8_t>(acc));
    acc = 0;
    n = 0;
    return out;
}

}  // namespace inflatetest
