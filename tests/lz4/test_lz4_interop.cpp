// Interop with liblz4 in both directions: every block our encoders write
// decodes with liblz4 to the source prefix reported, and liblz4's blocks
// (default, accelerated, high-compression, dictionary streams) decode with
// ours. Sizes sit around the 29/30 literal-only limit, the 65535/65536 table
// switch, and a few large inputs.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <cstring>
#include <vector>

#include "lz4_test_util.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qeltest::Gen;
using qeltest::NamedData;

// Runs source data through one library's encoder and the other's decoder and compares the result
// byte for byte. peer_encode and peer_decode wrap liblz4 and ours_decode wraps the qels decoder; a
// failed liblz4 call becomes a marker or an empty block, so the caller's comparison reports it.
// Three of the tests draw on cached_inputs, the others generate their own data. In the streaming
// loops, state passes from block to block through the hash table or the LZ4 stream and through the
// bytes already decoded, so blocks must be handled in ascending offset order.
Bytes peer_decode(const Bytes& block, std::size_t size) {
    Bytes out(size + 1);
    // The capacity passed is size, not the buffer's size + 1, so a block that would decode to more
    // than size bytes counts as an error. The spare byte keeps the buffer non-empty even for size
    // 0.
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(size));
    if (r < 0) return Bytes{0xDE, 0xAD};
    out.resize(static_cast<std::size_t>(r));
    return out;
}

// cap takes the capacity in and brings the decoded length out, and the result is cut to it, so a
// short decode differs from the source in size too. A caller that passes no st sees a decoder
// error only through the bytes it compares.
Bytes ours_decode(const Bytes& block, std::size_t size, QelStatus* st = nullptr) {
    Bytes out(size);
    std::int32_t cap = static_cast<std::int32_t>(size);
    const QelStatus s =
        qelsDecodeLZ4_8u(block.data(), static_cast<std::int32_t>(block.size()), out.data(), &cap);
    if (st) *st = s;
    out.resize(static_cast<std::size_t>(cap));
    return out;
}

std::vector<NamedData> inputs() {
    std::vector<NamedData> v;
    // The size is also the generator seed and the name suffix, so a trace ending in /65536 tells
    // which data to regenerate.
    for (std::size_t n : {1u, 29u, 30u, 31u, 100u, 4096u, 65535u, 65536u, 65537u, 300000u})
        for (auto& d : qeltest::generated_set(n, static_cast<std::uint32_t>(n)))
            v.push_back({d.name + "/" + std::to_string(n), std::move(d.data)});
    for (auto& f : qeltest::real_files(1u << 20)) v.push_back(std::move(f));
    return v;
}

// The static is built on the first call and handed out by const reference, so the tests share one
// copy and cannot alter each other's data.
const std::vector<NamedData>& cached_inputs() {
    static const std::vector<NamedData> v = inputs();
    return v;
}

// mode picks the liblz4 encoder: 0 is the default one, a positive value is the acceleration, and a
// negative value is the high-compression level with its sign flipped, so -9 means level 9. A
// failed call returns 0 and yields an empty block.
Bytes peer_encode(const Bytes& src, int mode) {
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(src.size()))) + 1);
    const char* s = reinterpret_cast<const char*>(src.data());
    char* d = reinterpret_cast<char*>(out.data());
    const int n = static_cast<int>(src.size()), cap = static_cast<int>(out.size());
    const int r = mode == 0   ? LZ4_compress_default(s, d, n, cap)
                  : mode < 0  ? LZ4_compress_HC(s, d, n, cap, -mode)
                              : LZ4_compress_fast(s, d, n, cap, mode);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return out;
}

TEST(Lz4Interop, OurBlocksDecodeWithPeer) {
    for (const auto& in : cached_inputs()) {
        SCOPED_TRACE(in.name);
        const std::size_t n = in.data.size();
        const Bytes def = lz4test::encode(in.data);
        ASSERT_LE(def.size(), lz4test::bound(n));
        ASSERT_EQ(peer_decode(def, n), in.data);
        ASSERT_EQ(ours_decode(def, n), in.data);
        for (std::int32_t a : {2, 8}) {
            const Bytes f = lz4test::encode_fast(in.data, a);
            ASSERT_LE(f.size(), lz4test::bound(n));
            ASSERT_EQ(peer_decode(f, n), in.data) << a;
        }
        // Safe encoder at a few capacities below the full block.
        std::vector<std::uint8_t> t(16384);
        // The last three capacities scale with the full block: for an 11-byte block they are 5, 10
        // and 14. A capacity may thus exceed the block for small sources, in which case the whole
        // source is covered.
        for (std::size_t cap : {std::size_t{1}, std::size_t{11}, std::size_t{12}, std::size_t{20}, def.size() / 2,
                                def.size() - 1, def.size() / 3 + 11}) {
            if (cap < 1) continue;
            Bytes dst(cap);
            // Both variables are in/out: source length and capacity go in, the length of the
            // covered prefix and the bytes written come out. The status is not examined because a
            // short destination is the expected case here; the prefix comparison below decides.
            std::int32_t covered = static_cast<std::int32_t>(n), written = static_cast<std::int32_t>(cap);
            qelsEncodeLZ4Safe_8u(in.data.data(), &covered, dst.data(), &written, t.data());
            dst.resize(static_cast<std::size_t>(written));
            // With no source byte covered there is no prefix to compare, as when the single byte
            // of capacity 1 holds just an empty token.
            if (covered == 0) continue;
            ASSERT_EQ(peer_decode(dst, static_cast<std::size_t>(covered)),
                      Bytes(in.data.begin(), in.data.begin() + covered))
                << "capacity " << cap;
        }
    }
}

TEST(Lz4Interop, PeerBlocksDecodeWithOurs) {
    for (const auto& in : cached_inputs()) {
        SCOPED_TRACE(in.name);
        for (int mode : {0, 2, 8, -9}) {
            if (mode == -9 && in.data.size() > 70000) continue;  // high compression is slow; keep it small
            const Bytes b = peer_encode(in.data, mode);
            QelStatus st;
            // This call fills st, so it has to come before the status check that follows.
            ASSERT_EQ(ours_decode(b, in.data.size(), &st), in.data) << mode;
            EXPECT_EQ(st, qelStatusOk);
        }
    }
}

// Large inputs, kept to two so the suite stays quick under sanitizers.
TEST(Lz4Interop, SixteenMiB) {
    const std::size_t n = 16u << 20;
    for (Gen g : {Gen::text, Gen::runs}) {
        const Bytes src = qeltest::generate(g, n, 3);
        const Bytes ours = lz4test::encode(src);
        ASSERT_EQ(peer_decode(ours, n), src);
        ASSERT_EQ(ours_decode(peer_encode(src, 0), n), src);
    }
}

// A stream through one buffer: each block of ours in history mode decodes
// with the peer's dictionary decoder given the preceding bytes, and the
// peer's streaming blocks decode with ours in prefix mode.
TEST(Lz4Interop, HistoryStreams) {
    for (const auto& in : cached_inputs()) {
        // At 100000 bytes there are at least five blocks, the fifth at offset 80000, so the
        // history grows past the 64 KiB window and its cap is exercised.
        if (in.data.size() < 100000) continue;
        SCOPED_TRACE(in.name);
        const Bytes& src = in.data;
        const std::size_t block = 20000;
        // 4096 entries of 4 bytes. The table is initialised once and carried through the loop,
        // because the entries left by earlier blocks are what lets a later block refer back to
        // them.
        std::vector<std::int32_t> table(4096);
        ASSERT_EQ(qelsEncodeLZ4DictHashTableInit_8u(table.data(), 1), qelStatusOk);
        Bytes dec(src.size());
        for (std::size_t off = 0; off < src.size(); off += block) {
            const std::size_t len = std::min(block, src.size() - off);
            Bytes out(lz4test::bound(len));
            std::int32_t w = 0;
            // The null dictionary with length 0 leaves the bytes before src.data() + off as the
            // history; off tells the encoder how many of them there are.
            ASSERT_EQ(qelsEncodeLZ4Dict_8u(src.data() + off, static_cast<std::int32_t>(off),
                                           static_cast<std::int32_t>(len), out.data(), &w, table.data(), nullptr, 0),
                      qelStatusOk);
            out.resize(static_cast<std::size_t>(w));
            // The peer's dictionary is the tail of what it has decoded so far, directly before the
            // output position. At offset 80000 it is the 65536 bytes from 14464 on. Comparing each
            // block at once keeps a wrong one from serving as history for the next.
            const std::size_t hist = std::min<std::size_t>(off, 65536);
            const int r = LZ4_decompress_safe_usingDict(
                reinterpret_cast<const char*>(out.data()), reinterpret_cast<char*>(dec.data() + off), w,
                static_cast<int>(len), reinterpret_cast<const char*>(dec.data() + off - hist), static_cast<int>(hist));
            ASSERT_EQ(r, static_cast<int>(len)) << off;
            ASSERT_EQ(0, std::memcmp(dec.data() + off, src.data() + off, len)) << off;
        }

        // The peer's stream, decoded block by block in prefix mode.
        LZ4_stream_t* st = LZ4_createStream();
        Bytes back(src.size());
        for (std::size_t off = 0; off < src.size(); off += block) {
            const std::size_t len = std::min(block, src.size() - off);
            Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(len))));
            // The stream refers to earlier source bytes where they lie, so src must stay in place
            // and unchanged between calls.
            const int w = LZ4_compress_fast_continue(st, reinterpret_cast<const char*>(src.data() + off),
                                                     reinterpret_cast<char*>(out.data()), static_cast<int>(len),
                                                     static_cast<int>(out.size()), 1);
            ASSERT_GT(w, 0);
            std::int32_t consumed = w, produced = static_cast<std::int32_t>(len);
            // LZ4 offsets are 16 bits wide, so 65535 bytes of history reach every possible match.
            // At offset 80000 the history starts at 14465; the first block has none and passes
            // null.
            const std::int32_t hist = static_cast<std::int32_t>(std::min<std::size_t>(off, 65535));
            ASSERT_EQ(qelsDecodeLZ4Dict_8u(out.data(), &consumed, back.data(), static_cast<std::int32_t>(off), &produced,
                                           hist ? back.data() + off - hist : nullptr, hist),
                      qelStatusOk);
            ASSERT_EQ(produced, static_cast<std::int32_t>(len));
        }
        LZ4_freeStream(st);
        ASSERT_EQ(back, src);
    }
}

// External dictionaries: ours decode with the peer given the dictionary,
// the peer's (loaded dictionary) decode with ours in external mode.
TEST(Lz4Interop, ExternalDictionaries) {
    const Bytes text = qeltest::generate(Gen::text, 200000, 21);
    // The lengths fall on both sides of the 65535-byte reach of an offset; with the two longest,
    // the front of the dictionary is out of range.
    for (std::size_t dlen : {9u, 100u, 4096u, 65536u, 70000u}) {
        const Bytes dict(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dlen));
        for (std::size_t n : {30u, 1000u, 65535u, 70000u}) {
            // Starting at 100000 keeps the source clear of the longest dictionary, which ends at
            // 70000, so matches come from similar text and not from a plain copy.
            const Bytes src(text.begin() + 100000, text.begin() + 100000 + static_cast<std::ptrdiff_t>(n));
            std::vector<std::int32_t> table(4096);
            // The table is set up before the dictionary is loaded into it, and anew for each pair,
            // because encoding leaves positions of the source behind.
            qelsEncodeLZ4DictHashTableInit_8u(table.data(), 1);
            qelsEncodeLZ4LoadDict_8u(table.data(), dict.data(), static_cast<std::int32_t>(dlen));
            Bytes out(lz4test::bound(n));
            std::int32_t w = 0;
            // The source is numbered from dlen on, as if it followed the dictionary directly,
            // although the two lie in separate buffers.
            ASSERT_EQ(qelsEncodeLZ4Dict_8u(src.data(), static_cast<std::int32_t>(dlen), static_cast<std::int32_t>(n),
                                           out.data(), &w, table.data(), dict.data(), static_cast<std::int32_t>(dlen)),
                      qelStatusOk);
            out.resize(static_cast<std::size_t>(w));
            // Only the tail within offset reach is given to the peer: for 70000 bytes it starts at
            // 4465.
            const std::size_t usable = std::min<std::size_t>(dlen, 65535);
            Bytes dec(n);
            const int r = LZ4_decompress_safe_usingDict(
                reinterpret_cast<const char*>(out.data()), reinterpret_cast<char*>(dec.data()), w,
                static_cast<int>(n), reinterpret_cast<const char*>(dict.data() + dlen - usable),
                static_cast<int>(usable));
            ASSERT_EQ(r, static_cast<int>(n)) << dlen << " " << n;
            ASSERT_EQ(dec, src);
            // Ours in external mode with index = dictionary length.
            Bytes buf(dlen + n);
            std::int32_t consumed = w, produced = static_cast<std::int32_t>(n);
            // Output goes to buf + dlen. The first dlen bytes of buf are not filled with the
            // dictionary, so references to it have to be resolved through the dict argument.
            ASSERT_EQ(qelsDecodeLZ4Dict_8u(out.data(), &consumed, buf.data(), static_cast<std::int32_t>(dlen),
                                           &produced, dict.data(), static_cast<std::int32_t>(dlen)),
                      qelStatusOk);
            ASSERT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(dlen), buf.end()), src);

            // The peer with the same dictionary loaded.
            LZ4_stream_t* st = LZ4_createStream();
            LZ4_loadDict(st, reinterpret_cast<const char*>(dict.data()), static_cast<int>(dlen));
            Bytes pb(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))));
            const int pw = LZ4_compress_fast_continue(st, reinterpret_cast<const char*>(src.data()),
                                                      reinterpret_cast<char*>(pb.data()), static_cast<int>(n),
                                                      static_cast<int>(pb.size()), 1);
            LZ4_freeStream(st);
            ASSERT_GT(pw, 0);
            consumed = pw;
            produced = static_cast<std::int32_t>(n);
            // Without clearing, the correct bytes left by the previous decode could hide a failure
            // of this one. The two lengths above are set again because the earlier call may have
            // changed them.
            std::fill(buf.begin(), buf.end(), 0);
            ASSERT_EQ(qelsDecodeLZ4Dict_8u(pb.data(), &consumed, buf.data(), static_cast<std::int32_t>(dlen), &produced,
                                           dict.data(), static_cast<std::int32_t>(dlen)),
                      qelStatusOk);
            ASSERT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(dlen), buf.end()), src);
        }
    }
}

}  // namespace
