/*
 * Checks the ZFP coder for 4x4x4 float blocks against libzfp and against fixed facts about its
 * stream and state. Generated fields are cut into blocks, encoded by both libraries, and each
 * stream is decoded by both; the resulting floats must agree bit for bit. The other tests use one
 * or a few blocks to pin down the state layout, stream sizes, strides and the behaviour at the end
 * of a buffer. Encoding runs Init, an optional Set, the block calls, Flush and then the size
 * query. Decoding needs the same parameters and the same block order, because the stream carries
 * neither.
 */
#include <gtest/gtest.h>

#include <zfp.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Rng;
using Bytes = std::vector<std::uint8_t>;

// The four numbers stand in the order the Set functions take them: least and most bits per block,
// most bit planes, and smallest bit plane exponent. Equal bit limits give a fixed rate: 64 * 8 on
// both sides makes each block 512 bits, or 8 bits per value.
struct Params {
    int32_t min_bits, max_bits, max_prec, min_exp;
    const char* name;
};

// Fixed rate (bits per value), fixed precision, fixed accuracy and the defaults.
const Params kParamSets[] = {
    {64 * 4, 64 * 4, 64, -10740, "rate4"},     {64 * 8, 64 * 8, 64, -10740, "rate8"},
    {64 * 16, 64 * 16, 64, -10740, "rate16"},  {64 * 32, 64 * 32, 64, -10740, "rate32"},
    {0, 4171, 8, -10740, "prec8"},             {0, 4171, 20, -10740, "prec20"},
    {0, 4171, 32, -10740, "prec32"},           {0, 4171, 64, -10, "acc1e-3"},
    {0, 4171, 64, -20, "acc1e-6"},             {0, 4171, 64, -10740, "default"},
    {0, 4171, 1, -10740, "prec1"},             {100, 300, 64, -10740, "min100max300"},
    {0, 9, 64, -10740, "max9"},                {0, 40, 64, -10740, "max40"},
};

// A state with its own stream buffer.
struct Coder {
    // The size must match what the state size functions report, which SizeInitAndChecks verifies
    // as 576. The 0xCD fill does not match the identifier of an initialised state, so a missing
    // Init shows as a state mismatch. The stream memory is passed to Init separately and must stay
    // alive while the coder is used.
    std::vector<std::uint8_t> state = std::vector<std::uint8_t>(576, 0xCD);
    QelZfpState* st() { return reinterpret_cast<QelZfpState*>(state.data()); }
};

// Blocks of a 3-D field, nx = ny = nz = 4 * side.
struct Field {
    // Counts blocks along one axis, not values: side 4 means 16 values per axis and 64 blocks.
    int side;
    std::vector<float> v;
    int n() const { return 4 * side; }
    // x varies fastest, then y, then z. With side 4, at(4, 8, 12) is index (12 * 16 + 8) * 16 + 4
    // = 3204.
    float* at(int x, int y, int z) { return &v[static_cast<std::size_t>((z * n() + y) * n() + x)]; }
};

// The same kind, side and seed are meant to give the same field, so the order and number of random
// draws matter: an extra draw changes all the values after it.
Field make_field(const std::string& kind, int side, std::uint64_t seed) {
    Field f{side, std::vector<float>(static_cast<std::size_t>(64) * side * side * side)};
    Rng r(seed);
    const int n = f.n();
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // Keeps the top 53 bits and scales them by 2^-53, which a double holds exactly,
                // then shifts the range to -0.5 up to but not including 0.5.
                const double u = (r.next() >> 11) * (1.0 / 9007199254740992.0) - 0.5;
                const double smooth = std::sin(0.3 * x) * std::cos(0.2 * y) + 0.1 * z;
                double val;
                // In "zeros" the blocks whose coordinates sum to a multiple of 3 are zero
                // throughout, and the others have scattered zeros. At side 4, z ends at 15, so
                // smooth stays within 2.5 and "huge" within 2.5e37, below the float limit of about
                // 3.4e38. A name that matches no branch gives the "mixed" data.
                if (kind == "smooth") val = smooth;
                else if (kind == "noisy") val = u * 100;
                else if (kind == "zeros") val = (((x / 4) + (y / 4) + (z / 4)) % 3 == 0) ? 0.0 : smooth * (r.below(4) == 0 ? 0 : 1);
                else if (kind == "tiny") val = smooth * 1e-25;
                else if (kind == "huge") val = smooth * 1e37;
                else val = u * std::pow(10.0, static_cast<int>(r.below(60)) - 30);  // "mixed"
                *f.at(x, y, z) = static_cast<float>(val);
            }
    return f;
}

// These must be spelled as in make_field, where an unknown name silently becomes "mixed".
const char* kKinds[] = {"smooth", "noisy", "zeros", "tiny", "huge", "mixed"};

// Our encoder over every block of the field in x, y, z block order.
Bytes encode_ours(Field& f, const Params& p, QelStatus* status = nullptr) {
    const int n = f.n();
    // The parameter sets used here allow at most 4171 bits per block, a little over 521 bytes.
    // 4171 / 8 + 16 reserves 537, so neither the rounding nor the final flush runs out of room.
    Bytes buf(static_cast<std::size_t>(f.side) * f.side * f.side * (4171 / 8 + 16) + 64);
    Coder c;
    EXPECT_EQ(qelsEncodeZfpInit_32f(buf.data(), static_cast<int32_t>(buf.size()), c.st()), qelStatusOk);
    EXPECT_EQ(qelsEncodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, c.st()), qelStatusOk);
    // Strides are in bytes: at side 4 rows lie 64 bytes apart and planes 1024. The x, y, z order
    // is part of the agreement with both decoders, since nothing in the stream says where a block
    // belongs.
    for (int bz = 0; bz < f.side; ++bz)
        for (int by = 0; by < f.side; ++by)
            for (int bx = 0; bx < f.side; ++bx)
                EXPECT_EQ(qelsEncodeZfp444_32f(f.at(4 * bx, 4 * by, 4 * bz), 4 * n, 4 * n * n, c.st()), qelStatusOk);
    // Must come before the size query, because bits still held in the state are not counted as
    // stored bytes. ZeroBlockSizesAndFlush shows a size of 0 until the flush.
    const QelStatus s = qelsEncodeZfpFlush_32f(c.st());
    if (status) *status = s;
    uint64_t size = 0;
    qelsEncodeZfpGetCompressedSizeLong_32f(c.st(), &size);
    buf.resize(size);
    return buf;
}

std::vector<float> decode_ours(const Bytes& s, const Params& p, int side) {
    const int n = 4 * side;
    // The -1 fill makes a block that was never written show up in the comparisons.
    std::vector<float> out(static_cast<std::size_t>(n) * n * n, -1.0f);
    Coder c;
    EXPECT_EQ(qelsDecodeZfpInit_32f(s.data(), static_cast<int32_t>(s.size()), c.st()), qelStatusOk);
    // Set has to follow Init, which puts the default parameters into the state, and must repeat
    // the encoder's values for the block boundaries to line up.
    qelsDecodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, c.st());
    for (int bz = 0; bz < side; ++bz)
        for (int by = 0; by < side; ++by)
            for (int bx = 0; bx < side; ++bx) {
                // Index of the block's first value. At side 2, block (1, 0, 1) starts at (4 * 8 +
                // 0) * 8 + 4 = 260.
                float* d = &out[static_cast<std::size_t>((4 * bz * n + 4 * by) * n + 4 * bx)];
                EXPECT_EQ(qelsDecodeZfp444_32f(c.st(), d, 4 * n, 4 * n * n), qelStatusOk);
            }
    return out;
}

// libzfp as a black box: block coder with the same four parameters.
struct Peer {
    // The bit stream points into this buffer, so it must not be resized while the stream is open.
    // The 64 spare bytes leave room for libzfp to move whole words at the end.
    Bytes buf;
    bitstream* bs = nullptr;
    zfp_stream* zs = nullptr;
    Peer(std::size_t size, const Params& p) : buf(size + 64) {
        bs = stream_open(buf.data(), buf.size());
        zs = zfp_stream_open(bs);
        // libzfp caps the smallest exponent at its own floor, which does not
        // change which planes a float block codes.
        zfp_stream_set_params(zs, static_cast<unsigned>(p.min_bits), static_cast<unsigned>(p.max_bits),
                              static_cast<unsigned>(p.max_prec), std::max(p.min_exp, -1074));
    }
    // zfp_stream_close does not close the bit stream attached to it, so both are released here,
    // the user before the stream it uses.
    ~Peer() {
        zfp_stream_close(zs);
        stream_close(bs);
    }
};

Bytes encode_peer(Field& f, const Params& p) {
    Peer peer(static_cast<std::size_t>(f.side) * f.side * f.side * (4171 / 8 + 16), p);
    float block[64];
    for (int bz = 0; bz < f.side; ++bz)
        for (int by = 0; by < f.side; ++by)
            for (int bx = 0; bx < f.side; ++bx) {
                // libzfp's block function takes 64 contiguous values with x fastest, so the block
                // is gathered from the field first.
                for (int z = 0; z < 4; ++z)
                    for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 4; ++x) block[x + 4 * y + 16 * z] = *f.at(4 * bx + x, 4 * by + y, 4 * bz + z);
                zfp_encode_block_float_3(peer.zs, block);
            }
    // The initialisers run from left to right, so the flush has written the buffered bits by the
    // time the size is read.
    const std::size_t size = zfp_stream_flush(peer.zs) , total = zfp_stream_compressed_size(peer.zs);
    (void)size;
    return Bytes(peer.buf.begin(), peer.buf.begin() + static_cast<std::ptrdiff_t>(total));
}

std::vector<float> decode_peer(const Bytes& s, const Params& p, int side) {
    const int n = 4 * side;
    std::vector<float> out(static_cast<std::size_t>(n) * n * n);
    Peer peer(s.size(), p);
    // Copying after the stream was opened is enough, because words are fetched only while blocks
    // are decoded. The bytes behind the copy are still zero.
    std::memcpy(peer.buf.data(), s.data(), s.size());
    float block[64];
    for (int bz = 0; bz < side; ++bz)
        for (int by = 0; by < side; ++by)
            for (int bx = 0; bx < side; ++bx) {
                zfp_decode_block_float_3(peer.zs, block);
                for (int z = 0; z < 4; ++z)
                    for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 4; ++x)
                            out[static_cast<std::size_t>(((4 * bz + z) * n + 4 * by + y) * n + 4 * bx + x)] =
                                block[x + 4 * y + 16 * z];
            }
    return out;
}

// Compares bit patterns rather than values, so 0.0 and -0.0 count as different and equal NaN
// patterns as equal.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The differences are taken in double so that the subtraction adds no float rounding of its own.
// ref must be at least as long as a.
double max_err(const std::vector<float>& a, const std::vector<float>& ref) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::fabs(double(a[i]) - double(ref[i])));
    return e;
}

// Both directions against libzfp on every field kind and parameter set,
// plus the informational figures: how many blocks our bits differ from
// libzfp's, and the error of both.
TEST(ZfpInterop, BothDirectionsDecodeIdentically) {
    const int side = 4;
    for (const char* kind : kKinds) {
        Field f = make_field(kind, side, 42);
        for (const Params& p : kParamSets) {
            SCOPED_TRACE(std::string(kind) + "/" + p.name);
            const Bytes ours = encode_ours(f, p);
            ASSERT_FALSE(ours.empty());
            // a and b come from our stream, c and d from libzfp's. The two streams themselves may
            // differ; only the two decodings of one stream have to agree.
            const std::vector<float> a = decode_ours(ours, p, side), b = decode_peer(ours, p, side);
            EXPECT_TRUE(bit_equal(a, b)) << "libzfp decodes our stream differently";
            const Bytes theirs = encode_peer(f, p);
            const std::vector<float> c = decode_ours(theirs, p, side), d = decode_peer(theirs, p, side);
            EXPECT_TRUE(bit_equal(c, d)) << "we decode libzfp's stream differently";
            // The figures are printed for one fixed rate, one accuracy and the default set. They
            // are information only and cannot fail the test.
            if (std::string(p.name) == "rate8" || std::string(p.name) == "acc1e-3" || std::string(p.name) == "default") {
                // Per block: our bits against libzfp's.
                int differ = 0, blocks = 0;
                for (int bz = 0; bz < side; ++bz)
                    for (int by = 0; by < side; ++by)
                        for (int bx = 0; bx < side; ++bx) {
                            // make_field serves only to allocate a one-block field; all 64 values
                            // are overwritten below. Encoding each block alone keeps one differing
                            // block from shifting the bits of those after it.
                            Field one = make_field("zeros", 1, 0);
                            for (int z = 0; z < 4; ++z)
                                for (int y = 0; y < 4; ++y)
                                    for (int x = 0; x < 4; ++x) *one.at(x, y, z) = *f.at(4 * bx + x, 4 * by + y, 4 * bz + z);
                            differ += encode_ours(one, p) != encode_peer(one, p);
                            ++blocks;
                        }
                std::printf("  [info] %-7s %-8s blocks differing from libzfp %3d/%d  max error ours %.3g libzfp %.3g  bytes ours %zu libzfp %zu\n",
                            kind, p.name, differ, blocks, max_err(a, f.v), max_err(d, f.v), ours.size(), theirs.size());
            }
        }
    }
}

TEST(ZfpState, SizeInitAndChecks) {
    int32_t size = 0;
    EXPECT_EQ(qelsEncodeZfpGetStateSize_32f(nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZfpGetStateSize_32f(&size), qelStatusOk);
    EXPECT_EQ(size, 576);
    size = 0;
    EXPECT_EQ(qelsDecodeZfpGetStateSize_32f(&size), qelStatusOk);
    EXPECT_EQ(size, 576);

    Coder c;
    Bytes buf(64);
    // Snapshot of the untouched fill, used to show that the failing calls below write nothing into
    // the state.
    const std::vector<std::uint8_t> fresh = c.state;
    EXPECT_EQ(qelsEncodeZfpInit_32f(buf.data(), 64, nullptr), qelStatusNullPointer);
    // Pointer and size are both wrong here, and the null pointer is the one reported.
    EXPECT_EQ(qelsEncodeZfpInit_32f(nullptr, 0, c.st()), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZfpInit_32f(buf.data(), 0, c.st()), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeZfpInit_32f(buf.data(), -5, c.st()), qelStatusSizeError);
    EXPECT_EQ(qelsEncodeZfpInitLong_32f(buf.data(), 0, c.st()), qelStatusSizeError);
    EXPECT_EQ(qelsDecodeZfpInitLong_32f(nullptr, 8, c.st()), qelStatusNullPointer);
    EXPECT_EQ(c.state, fresh) << "a failing check wrote the state";

    // Every other function wants an initialised state.
    float block[64] = {};
    uint64_t u64 = 0;
    EXPECT_EQ(qelsEncodeZfpSet_32f(0, 1, 1, 0, c.st()), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfpSetAccuracy_32f(1e-3, c.st()), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfp444_32f(block, 16, 64, c.st()), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfpFlush_32f(c.st()), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfpGetCompressedSize_32f(c.st(), &size), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfpGetCompressedSizeLong_32f(c.st(), &u64), qelStatusStateMismatch);
    EXPECT_EQ(qelsEncodeZfpGetCompressedBitSize_32f(c.st(), &u64), qelStatusStateMismatch);
    EXPECT_EQ(qelsDecodeZfp444_32f(c.st(), block, 16, 64), qelStatusStateMismatch);
    EXPECT_EQ(qelsDecodeZfpGetDecompressedSize_32f(c.st(), &size), qelStatusStateMismatch);
    // Null pointers come before the identifier.
    EXPECT_EQ(qelsEncodeZfp444_32f(nullptr, 16, 64, c.st()), qelStatusNullPointer);
    EXPECT_EQ(qelsDecodeZfp444_32f(c.st(), nullptr, 16, 64), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZfpGetCompressedSize_32f(c.st(), nullptr), qelStatusNullPointer);
    EXPECT_EQ(qelsEncodeZfpFlush_32f(nullptr), qelStatusNullPointer);
    EXPECT_EQ(c.state, fresh);

    ASSERT_EQ(qelsEncodeZfpInit_32f(buf.data(), 64, c.st()), qelStatusOk);
    // The identifier, then the defaults in field order.
    int32_t fields[5];
    // Reads the first 20 bytes of the state: the identifier, then the four parameters at offsets
    // 4, 8, 12 and 16 in the order Set takes them. Moving a field breaks these checks, and also
    // the read at offset 20 in DecoderMirrorsEncoderForAnyParameters.
    std::memcpy(fields, c.state.data(), sizeof fields);
    EXPECT_EQ(static_cast<uint32_t>(fields[0]), 0x4B617398u);
    EXPECT_EQ(fields[1], 0);
    EXPECT_EQ(fields[2], 4171);
    EXPECT_EQ(fields[3], 64);
    EXPECT_EQ(fields[4], -10740);

    // Accuracy sets only minExp: floor(log2) of normal tolerances, -10740 otherwise.
    const std::pair<double, int32_t> acc[] = {{1e-3, -10}, {1.0, 0}, {0.75, -1}, {1024.0, 10},
                                              {0.0, -10740}, {-1.0, -10740}, {NAN, -10740}};
    // 1e-3 lies between 2^-10 (about 0.00098) and 2^-9 (about 0.00195), so it gives -10; 0.75 lies
    // between 2^-1 and 1 and gives -1. Zero, negative and NaN tolerances have no usable logarithm
    // and give the default.
    for (auto [tol, want] : acc) {
        // All four values differ from the defaults, and 7 is none of the expected exponents, so a
        // field that is wrongly reset or left alone is noticed.
        ASSERT_EQ(qelsEncodeZfpSet_32f(3, 500, 20, 7, c.st()), qelStatusOk);
        // The decoder's function works on a state set up by the encoder's Init, so both sides must
        // share the identifier and the parameter layout.
        ASSERT_EQ(qelsDecodeZfpSetAccuracy_32f(tol, c.st()), qelStatusOk);
        std::memcpy(fields, c.state.data(), sizeof fields);
        EXPECT_EQ(fields[1], 3);
        EXPECT_EQ(fields[2], 500);
        EXPECT_EQ(fields[3], 20);
        EXPECT_EQ(fields[4], want) << tol;
    }
}

// The worked cases of the stream layout.
TEST(ZfpStream, ZeroBlockSizesAndFlush) {
    const float zeros[64] = {};
    // The sizes lie on both sides of 8 because the flush stores a whole 8-byte word when it fits
    // and otherwise only the bytes that hold bits.
    for (int32_t bufsize : {64, 8, 7, 4, 1}) {
        SCOPED_TRACE(bufsize);
        // Eight extra bytes behind the declared size act as a guard, and the 0xEE fill tells
        // stored zeros from untouched memory.
        Bytes buf(bufsize + 8, 0xEE);
        Coder c;
        ASSERT_EQ(qelsEncodeZfpInit_32f(buf.data(), bufsize, c.st()), qelStatusOk);
        ASSERT_EQ(qelsEncodeZfp444_32f(zeros, 16, 64, c.st()), qelStatusOk);
        uint64_t bits = 0;
        int32_t bytes = -1;
        qelsEncodeZfpGetCompressedBitSize_32f(c.st(), &bits);
        qelsEncodeZfpGetCompressedSize_32f(c.st(), &bytes);
        // A zero block costs a single 0 bit. It is counted at once but stays in the state, so the
        // stored size remains 0 until the flush.
        EXPECT_EQ(bits, 1u);
        EXPECT_EQ(bytes, 0);
        ASSERT_EQ(qelsEncodeZfpFlush_32f(c.st()), qelStatusOk);
        qelsEncodeZfpGetCompressedSize_32f(c.st(), &bytes);
        // One bit rounds up to one byte: sizes 7, 4 and 1 store 1 byte, while 8 and 64 store the
        // full word.
        EXPECT_EQ(bytes, bufsize >= 8 ? 8 : 1);
        for (int i = 0; i < bytes; ++i) EXPECT_EQ(buf[i], 0);
        for (std::size_t i = static_cast<std::size_t>(bytes); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
        // A second flush has nothing to store.
        ASSERT_EQ(qelsEncodeZfpFlush_32f(c.st()), qelStatusOk);
        int32_t again = 0;
        qelsEncodeZfpGetCompressedSize_32f(c.st(), &again);
        EXPECT_EQ(again, bytes);
    }
}

TEST(ZfpStream, HeaderOfUnitBlock) {
    float block[64];
    for (int i = 0; i < 64; ++i) block[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
    block[17] = -1.0f;  // largest magnitude 1.0: emax 1
    Bytes buf(1024);
    Coder c;
    qelsEncodeZfpInit_32f(buf.data(), 1024, c.st());
    ASSERT_EQ(qelsEncodeZfp444_32f(block, 16, 64, c.st()), qelStatusOk);
    qelsEncodeZfpFlush_32f(c.st());
    // The stream starts with nine bits, lowest first: a 1 for a non-zero block, then the exponent
    // plus 127. Exponent 1 gives 128, and 128 * 2 + 1 = 257, so the first byte is 1 and the lowest
    // bit of the second is set.
    EXPECT_EQ(buf[0] | ((buf[1] & 1) << 8), 257);
}

// Fixed rate: every block costs exactly the rate, zero blocks included, and
// block k decodes from bit rate * k whatever came before.
TEST(ZfpStream, FixedRateBlocksAreAddressable) {
    Field f = make_field("zeros", 4, 9);
    const Params p{128, 128, 64, -10740, "rate2"};
    const Bytes s = encode_ours(f, p);
    // 128 bits are 16 bytes, so the 64 blocks take 1024 bytes. That is a multiple of 8, so the
    // flush adds no padding.
    ASSERT_EQ(s.size(), 64u * 16u);
    const std::vector<float> all = decode_ours(s, p, 4);
    const int n = 16;
    for (int b = 0; b < 64; ++b) {
        Coder c;
        // A new state starts directly at byte 16 * b, so nothing from earlier blocks can help.
        // This works without bit offsets only because the rate is a whole number of bytes.
        ASSERT_EQ(qelsDecodeZfpInit_32f(s.data() + 16 * b, static_cast<int32_t>(s.size() - 16 * b), c.st()), qelStatusOk);
        qelsDecodeZfpSet_32f(128, 128, 64, -10740, c.st());
        float out[64];
        ASSERT_EQ(qelsDecodeZfp444_32f(c.st(), out, 16, 64), qelStatusOk);
        // Inverts the x, y, z block order of encode_ours: b = 27 gives bx = 3, by = 6 % 4 = 2 and
        // bz = 1, and 3 + 4 * 2 + 16 * 1 = 27.
        const int bx = b % 4, by = (b / 4) % 4, bz = b / 16;
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    ASSERT_EQ(std::memcmp(&out[x + 4 * y + 16 * z],
                                          &all[static_cast<std::size_t>(((4 * bz + z) * n + 4 * by + y) * n + 4 * bx + x)], 4),
                              0);
    }
}

// Strided source and destination touch exactly the 64 values.
TEST(ZfpStream, RowAndPlaneStrides) {
    // In floats a row is 7 long with 4 used, and a plane is 6 rows with 4 used, 42 in all. The
    // arrays hold five planes, so the last one guards the end of the block.
    const int32_t row = 4 * 7, plane = 4 * 7 * 6;  // gaps after each row and plane
    std::vector<float> src(static_cast<std::size_t>(plane / 4) * 5, 7.0f), dst(src.size(), -3.0f);
    float packed[64];
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const float v = std::sin(0.7f * static_cast<float>(x + 3 * y + 5 * z));
                src[static_cast<std::size_t>((z * plane + y * row) / 4 + x)] = v;
                packed[x + 4 * y + 16 * z] = v;
            }
    Bytes a(1024), b(1024);
    Coder ca, cb;
    qelsEncodeZfpInit_32f(a.data(), 1024, ca.st());
    qelsEncodeZfpInit_32f(b.data(), 1024, cb.st());
    ASSERT_EQ(qelsEncodeZfp444_32f(src.data(), row, plane, ca.st()), qelStatusOk);
    ASSERT_EQ(qelsEncodeZfp444_32f(packed, 16, 64, cb.st()), qelStatusOk);
    qelsEncodeZfpFlush_32f(ca.st());
    qelsEncodeZfpFlush_32f(cb.st());
    // The source gaps hold 7.0, so a value picked up from a gap would make the strided stream
    // differ from the packed one.
    EXPECT_EQ(a, b);

    Coder d;
    qelsDecodeZfpInit_32f(a.data(), 1024, d.st());
    ASSERT_EQ(qelsDecodeZfp444_32f(d.st(), dst.data(), row, plane), qelStatusOk);
    for (std::size_t i = 0; i < dst.size(); ++i) {
        // Turns a flat index back into coordinates. Index 50 is byte 200: plane 1, then 32
        // remaining bytes give row 1, and 50 % 7 gives x = 1. The x formula relies on a plane
        // being a whole number of rows.
        const int z = static_cast<int>(i * 4 / plane), y = static_cast<int>((i * 4 % plane) / row),
                  x = static_cast<int>(i % (row / 4));
        if (z < 4 && y < 4 && x < 4)
            EXPECT_NEAR(dst[i], packed[x + 4 * y + 16 * z], 1e-6);
        else
            EXPECT_EQ(dst[i], -3.0f) << "wrote outside the block at " << i;
    }
    // A negative plane stride walks the planes backwards.
    Coder e, g;
    float fwd[64], rev[64];
    qelsDecodeZfpInit_32f(a.data(), 1024, e.st());
    qelsDecodeZfpInit_32f(a.data(), 1024, g.st());
    ASSERT_EQ(qelsDecodeZfp444_32f(e.st(), fwd, 16, 64), qelStatusOk);
    // The destination starts at the last plane, and -64 bytes step back 16 floats each time, so
    // decoded plane z lands at rev[16 * (3 - z)] and the writes stay inside the array.
    ASSERT_EQ(qelsDecodeZfp444_32f(g.st(), rev + 48, 16, -64), qelStatusOk);
    for (int z = 0; z < 4; ++z)
        for (int i = 0; i < 16; ++i) EXPECT_EQ(rev[16 * (3 - z) + i], fwd[16 * z + i]);
}

// The decoder stays inside its buffer: one block more than was encoded
// reports exhaustion, and a size that is not a multiple of 8 decodes the
// same values as a larger one.
TEST(ZfpSafety, DecoderStopsAtTheEndOfItsBuffer) {
    Field f = make_field("noisy", 2, 5);
    // Chosen by position: rate8, prec20 and default. Reordering kParamSets changes what is tested
    // here.
    for (const Params& p : {kParamSets[1], kParamSets[5], kParamSets[9]}) {
        SCOPED_TRACE(p.name);
        const Bytes s = encode_ours(f, p);
        const std::vector<float> want = decode_ours(s, p, 2);
        // Exact-size copies in fresh allocations so that ASan sees any over-read.
        uint64_t bits = 0;
        Field g = f;
        {
            // Encodes the blocks again without a flush to get the exact bit count. The size of s
            // cannot serve, because the flush rounds it up to whole words.
            Bytes buf(1 << 16);
            Coder c;
            qelsEncodeZfpInit_32f(buf.data(), 1 << 16, c.st());
            qelsEncodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, c.st());
            for (int bz = 0; bz < 2; ++bz)
                for (int by = 0; by < 2; ++by)
                    for (int bx = 0; bx < 2; ++bx) qelsEncodeZfp444_32f(g.at(4 * bx, 4 * by, 4 * bz), 32, 256, c.st());
            qelsEncodeZfpGetCompressedBitSize_32f(c.st(), &bits);
        }
        const std::size_t need = static_cast<std::size_t>((bits + 7) / 8);
        // Runs from the fewest bytes that hold all the bits to three past the flushed stream, so
        // sizes that are not multiples of 8 are covered. Bytes beyond s stay zero.
        for (std::size_t size = need; size <= s.size() + 3; ++size) {
            std::vector<std::uint8_t>* heap = new std::vector<std::uint8_t>(size);
            std::memcpy(heap->data(), s.data(), std::min(size, s.size()));
            Coder c;
            ASSERT_EQ(qelsDecodeZfpInit_32f(heap->data(), static_cast<int32_t>(size), c.st()), qelStatusOk);
            qelsDecodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, c.st());
            std::vector<float> out(512);
            for (int b = 0; b < 8; ++b) {
                const int bx = b % 2, by = (b / 2) % 2, bz = b / 4;
                ASSERT_EQ(qelsDecodeZfp444_32f(c.st(), &out[static_cast<std::size_t>((4 * bz * 8 + 4 * by) * 8 + 4 * bx)], 32, 256), qelStatusOk)
                    << "size " << size;
            }
            EXPECT_TRUE(bit_equal(out, want)) << "size " << size;
            // Blocks past the end: exhaustion, never a read outside.
            QelStatus st = qelStatusOk;
            float extra[64];
            // Several calls may succeed first, because with a variable rate a leftover zero bit
            // reads as a whole zero block. Less than one word of padding plus three bytes leaves
            // at most 87 such bits, so 200 calls are enough to reach the end.
            for (int i = 0; i < 200 && st == qelStatusOk; ++i) st = qelsDecodeZfp444_32f(c.st(), extra, 16, 64);
            EXPECT_EQ(st, qelStatusStreamExhausted) << "size " << size;
            uint64_t fetched = 0;
            qelsDecodeZfpGetDecompressedSizeLong_32f(c.st(), &fetched);
            EXPECT_LE(fetched, size);
            delete heap;
        }
        // One byte short of the bits the blocks need: the last block fails.
        if (need > 0) {
            // Dropping the last needed byte removes bits of the eighth block only, so exactly
            // seven blocks decode before the exhaustion is reported.
            std::vector<std::uint8_t>* heap = new std::vector<std::uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(need - 1));
            Coder c;
            qelsDecodeZfpInit_32f(heap->data(), static_cast<int32_t>(heap->size()), c.st());
            qelsDecodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, c.st());
            QelStatus st = qelStatusOk;
            int decoded = 0;
            std::vector<float> out(64 * 8);
            for (; decoded < 8; ++decoded) {
                st = qelsDecodeZfp444_32f(c.st(), &out[64 * decoded], 16, 64);
                if (st != qelStatusOk) break;
            }
            EXPECT_EQ(st, qelStatusStreamExhausted);
            EXPECT_EQ(decoded, 7);
            delete heap;
        }
    }
}

// A coded block is not written when the stream runs out inside it; a zero
// block is written before its padding is skipped.
TEST(ZfpSafety, ExhaustionLeavesCodedBlocksUnwritten) {
    float block[64];
    // The values run from -20.5 to 42.5 and none is zero. At the default precision the block needs
    // more than the longest cut of 20 bytes.
    for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(i) - 20.5f;
    Bytes s(4096);
    Coder e;
    qelsEncodeZfpInit_32f(s.data(), 4096, e.st());
    qelsEncodeZfp444_32f(block, 16, 64, e.st());
    qelsEncodeZfpFlush_32f(e.st());
    // One byte cannot even hold the nine header bits; the longer cuts end somewhere in the bit
    // planes.
    for (int32_t size : {1, 2, 7, 8, 9, 20}) {
        Bytes cut(s.begin(), s.begin() + size);
        Coder c;
        qelsDecodeZfpInit_32f(cut.data(), size, c.st());
        float out[64];
        for (float& v : out) v = 99.0f;
        EXPECT_EQ(qelsDecodeZfp444_32f(c.st(), out, 16, 64), qelStatusStreamExhausted);
        for (float v : out) ASSERT_EQ(v, 99.0f);
    }
    // Zero block with 200 bits of padding in a 4-byte buffer.
    const float zeros[64] = {};
    Bytes z(64);
    Coder ez;
    qelsEncodeZfpInit_32f(z.data(), 64, ez.st());
    // With both limits at 200, the zero block is one bit followed by 199 bits of padding. The
    // 4-byte buffer given to the decoder below holds 32 bits, so the block itself is readable but
    // its padding is not.
    qelsEncodeZfpSet_32f(200, 200, 64, -10740, ez.st());
    qelsEncodeZfp444_32f(zeros, 16, 64, ez.st());
    qelsEncodeZfpFlush_32f(ez.st());
    Coder c;
    qelsDecodeZfpInit_32f(z.data(), 4, c.st());
    qelsDecodeZfpSet_32f(200, 200, 64, -10740, c.st());
    float out[64];
    for (float& v : out) v = 99.0f;
    EXPECT_EQ(qelsDecodeZfp444_32f(c.st(), out, 16, 64), qelStatusStreamExhausted);
    // The status is exhaustion although the output is valid, so an error status does not by itself
    // mean that the destination was left untouched.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The encoder never stores outside its buffer; it reports exhaustion and
// the flush stores what fits.
TEST(ZfpSafety, EncoderStopsAtTheEndOfItsBuffer) {
    Field f = make_field("noisy", 1, 3);
    for (int32_t size = 1; size <= 80; ++size) {
        // The 16 bytes behind the declared size are a guard that must still read 0x5A at the end.
        Bytes buf(static_cast<std::size_t>(size) + 16, 0x5A);
        Coder c;
        qelsEncodeZfpInit_32f(buf.data(), size, c.st());
        QelStatus st = qelsEncodeZfp444_32f(f.v.data(), 16, 64, c.st());
        uint64_t bits = 0;
        qelsEncodeZfpGetCompressedBitSize_32f(c.st(), &bits);
        if (st == qelStatusOk) {
            const QelStatus fl = qelsEncodeZfpFlush_32f(c.st());
            // Encoding can succeed while its last bits are only held in the state, so the flush
            // may be the first to notice the missing room. For example, 41 bits need 6 bytes, and
            // a 5-byte buffer must then report exhaustion.
            EXPECT_EQ(fl, (bits + 7) / 8 <= static_cast<uint64_t>(size) ? qelStatusOk : qelStatusStreamExhausted);
        } else {
            EXPECT_EQ(st, qelStatusStreamExhausted);
        }
        int32_t stored = 0;
        qelsEncodeZfpGetCompressedSize_32f(c.st(), &stored);
        EXPECT_LE(stored, size);
        for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5A) << size;
    }
}

// Blocks below 2^-97 in magnitude decode to zeros; maxPrec 1 codes plane 31 only.
TEST(ZfpStream, TinyBlocksAndSinglePlane) {
    float block[64];
    // The largest value is 64 * 1e-32 = 6.4e-31, below 2^-97, which is about 6.3e-30.
    for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(i + 1) * 1e-32f;
    Bytes s(1024);
    Coder e;
    qelsEncodeZfpInit_32f(s.data(), 1024, e.st());
    ASSERT_EQ(qelsEncodeZfp444_32f(block, 16, 64, e.st()), qelStatusOk);
    qelsEncodeZfpFlush_32f(e.st());
    EXPECT_EQ(s[0] & 1, 1);  // coded, not a zero block
    Coder d;
    qelsDecodeZfpInit_32f(s.data(), 1024, d.st());
    float out[64];
    ASSERT_EQ(qelsDecodeZfp444_32f(d.st(), out, 16, 64), qelStatusOk);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    // Plane 31 of the 64 coefficients costs at most 64 group-test bits.
    for (int i = 0; i < 64; ++i) block[i] = std::sin(static_cast<float>(i));
    Coder p1;
    qelsEncodeZfpInit_32f(s.data(), 1024, p1.st());
    qelsEncodeZfpSet_32f(0, 4171, 1, -10740, p1.st());
    ASSERT_EQ(qelsEncodeZfp444_32f(block, 16, 64, p1.st()), qelStatusOk);
    uint64_t bits = 0;
    qelsEncodeZfpGetCompressedBitSize_32f(p1.st(), &bits);
    EXPECT_GT(bits, 9u);
    // The bound is 137 bits: the nine header bits, up to 64 group tests and up to 64 bits for the
    // coefficients of the single plane. No flush is needed, since the bit count includes bits
    // still held in the state.
    EXPECT_LE(bits, 9u + 64u + 64u);
}

// Parameters are stored unchecked: whatever they are, the decoder consumes
// exactly the bits the encoder wrote for each block.
TEST(ZfpStream, DecoderMirrorsEncoderForAnyParameters) {
    // Contradictory and out-of-range sets: a minimum above the maximum, a maximum below the nine
    // header bits, zero and negative precision, and the extreme exponents. None of them may make
    // the two sides disagree about where a block ends.
    const Params odd[] = {
        {500, 100, 64, -10740, "min>max"}, {0, 5, 64, -10740, "max<9"},     {0, 4171, 0, -10740, "prec0"},
        {0, 4171, -3, 0, "prec<0"},        {0, 4171, 64, INT32_MIN, "minexp-min"}, {0, 4171, 64, INT32_MAX, "minexp-max"},
        {1, 1, 64, -10740, "1bit"},        {4171, 4171, 64, -10740, "max-fixed"}, {0, 6000, 200, -10740, "beyond"},
        {-7, 4171, 64, -10740, "min<0"},
    };
    Field f = make_field("mixed", 2, 77);
    for (const Params& p : odd) {
        SCOPED_TRACE(p.name);
        // The largest limit here is 6000 bits, so eight blocks take at most 6000 of the 65536
        // bytes and exhaustion cannot interfere.
        Bytes buf(1 << 16);
        Coder e;
        qelsEncodeZfpInit_32f(buf.data(), 1 << 16, e.st());
        qelsEncodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, e.st());
        // Bit position after each encoded block, taken before the flush so that its padding is not
        // included.
        std::vector<uint64_t> ends;
        for (int b = 0; b < 8; ++b) {
            const int bx = b % 2, by = (b / 2) % 2, bz = b / 4;
            ASSERT_EQ(qelsEncodeZfp444_32f(f.at(4 * bx, 4 * by, 4 * bz), 32, 256, e.st()), qelStatusOk);
            uint64_t bits = 0;
            qelsEncodeZfpGetCompressedBitSize_32f(e.st(), &bits);
            ends.push_back(bits);
        }
        ASSERT_EQ(qelsEncodeZfpFlush_32f(e.st()), qelStatusOk);
        Coder d;
        qelsDecodeZfpInit_32f(buf.data(), 1 << 16, d.st());
        qelsDecodeZfpSet_32f(p.min_bits, p.max_bits, p.max_prec, p.min_exp, d.st());
        for (int b = 0; b < 8; ++b) {
            float out[64];
            // The decoded values are not compared, since many of these parameters discard most of
            // the data; only the number of bits consumed matters.
            ASSERT_EQ(qelsDecodeZfp444_32f(d.st(), out, 16, 64), qelStatusOk);
            // Bits consumed: bytes fetched less the bits still unread.
            uint64_t fetched = 0;
            qelsDecodeZfpGetDecompressedSizeLong_32f(d.st(), &fetched);
            int32_t unread = 0;
            // Reads the count of unread bits directly from the state, at offset 20 just behind the
            // identifier and the four parameters. With 16 bytes fetched and 27 bits unread, 8 * 16
            // - 27 = 101 bits were consumed.
            std::memcpy(&unread, d.state.data() + 20, 4);
            EXPECT_EQ(8 * fetched - static_cast<uint64_t>(unread), ends[static_cast<std::size_t>(b)]) << "block " << b;
        }
    }
}

}  // namespace
