// ZFP block coder against libzfp's block coder: every block of a 128^3
// field, encoded and decoded with the same parameters in the same run.
#include <zfp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

constexpr int kN = 128;              // field side
// Blocks are 4 x 4 x 4 values, so there are 32 a side and 32768 in the field.
constexpr int kB = kN / 4;           // blocks a side
constexpr std::size_t kValues = std::size_t{kN} * kN * kN;

// Limits for one block in libzfp's own terms. Equal min_bits and max_bits fix the rate: 512 bits
// over 64 values is 8 bits a value. A minimum of 0 with a real min_exp lets the size follow the
// data, and -10 is the exponent for 1e-3 because 2^-10 is the largest power of two not above it.
struct Mode {
    const char* name;
    unsigned min_bits, max_bits, max_prec;
    int min_exp;
};

// A smooth wave with a little noise on top. The generator starts from a fixed seed, so each run
// codes the same field.
std::vector<float> make_field() {
    std::vector<float> f(kValues);
    std::uint64_t s = 12345;
    for (int z = 0; z < kN; ++z)
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                // The top 24 bits of s divided by 2^24 give a value from 0 up to 1. After the
                // shift and the factor 0.01, the noise stays within 0.005 of zero.
                const double noise = static_cast<double>(s >> 40) / 16777216.0 - 0.5;
                f[(static_cast<std::size_t>(z) * kN + y) * kN + x] = static_cast<float>(
                    std::sin(0.05 * x) * std::cos(0.07 * y) * std::exp(-0.01 * z) + 0.01 * noise);
            }
    return f;
}

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    const std::vector<float> field = make_field();
    const std::size_t bytes = kValues * sizeof(float);
    const Mode modes[] = {
        {"rate 8", 512, 512, 64, -1074},
        {"rate 16", 1024, 1024, 64, -1074},
        {"accuracy 1e-3", 0, 4171, 64, -10},
    };
    // Our block calls take strides in bytes, here 512 and 65536, while libzfp counts in values: 1,
    // 128 and 16384.
    const int32_t row = 4 * kN, plane = 4 * kN * kN;
    std::vector<std::uint8_t> ours_buf(kValues * 8 + 4096), peer_buf(kValues * 8 + 4096);
    std::vector<float> out(kValues);
    std::vector<std::uint8_t> state(576);
    auto* st = reinterpret_cast<QelZfpState*>(state.data());

    for (const Mode& m : modes) {
        // -1074 is libzfp's lowest exponent and sets no accuracy limit. Our coder gets -10740 in
        // its place, while a real limit such as -10 passes unchanged.
        const int min_exp_ours = m.min_exp == -1074 ? -10740 : m.min_exp;
        // Written by the encoder and read by the decoder as its input length, so the encoder has
        // to run first.
        std::uint64_t ours_size = 0;
        auto ours_encode = [&] {
            qelsEncodeZfpInitLong_32f(ours_buf.data(), ours_buf.size(), st);
            qelsEncodeZfpSet_32f(static_cast<int32_t>(m.min_bits), static_cast<int32_t>(m.max_bits),
                                 static_cast<int32_t>(m.max_prec), min_exp_ours, st);
            // The index is that of the block's first value, with x running fastest. For bz = 1, by
            // = 2, bx = 3 it is (4 * 128 + 8) * 128 + 12 = 66572.
            for (int bz = 0; bz < kB; ++bz)
                for (int by = 0; by < kB; ++by)
                    for (int bx = 0; bx < kB; ++bx)
                        qelsEncodeZfp444_32f(&field[(static_cast<std::size_t>(4 * bz) * kN + 4 * by) * kN + 4 * bx], row,
                                             plane, st);
            qelsEncodeZfpFlush_32f(st);
            qelsEncodeZfpGetCompressedSizeLong_32f(st, &ours_size);
        };
        auto ours_decode = [&] {
            qelsDecodeZfpInitLong_32f(ours_buf.data(), ours_size, st);
            // Nothing here writes the parameters into the stream, so the decoder must be set with
            // the values used for encoding.
            qelsDecodeZfpSet_32f(static_cast<int32_t>(m.min_bits), static_cast<int32_t>(m.max_bits),
                                 static_cast<int32_t>(m.max_prec), min_exp_ours, st);
            for (int bz = 0; bz < kB; ++bz)
                for (int by = 0; by < kB; ++by)
                    for (int bx = 0; bx < kB; ++bx)
                        qelsDecodeZfp444_32f(st, &out[(static_cast<std::size_t>(4 * bz) * kN + 4 * by) * kN + 4 * bx], row,
                                             plane);
            qelbench::keep(out.data());
        };
        // libzfp's strided block calls do the same gather and scatter as ours.
        bitstream* bs = stream_open(peer_buf.data(), peer_buf.size());
        zfp_stream* zs = zfp_stream_open(bs);
        zfp_stream_set_params(zs, m.min_bits, m.max_bits, m.max_prec, m.min_exp);
        std::size_t peer_size = 0;
        auto peer_encode = [&] {
            // Going back to the start makes every run overwrite the same stream instead of adding
            // to it.
            zfp_stream_rewind(zs);
            for (int bz = 0; bz < kB; ++bz)
                for (int by = 0; by < kB; ++by)
                    for (int bx = 0; bx < kB; ++bx)
                        zfp_encode_block_strided_float_3(
                            zs, &field[(static_cast<std::size_t>(4 * bz) * kN + 4 * by) * kN + 4 * bx], 1, kN, kN * kN);
            // The last bits sit in the bit stream's word buffer until the flush, so the size is
            // read only after it.
            zfp_stream_flush(zs);
            peer_size = zfp_stream_compressed_size(zs);
        };
        auto peer_decode = [&] {
            zfp_stream_rewind(zs);
            for (int bz = 0; bz < kB; ++bz)
                for (int by = 0; by < kB; ++by)
                    for (int bx = 0; bx < kB; ++bx)
                        zfp_decode_block_strided_float_3(
                            zs, &out[(static_cast<std::size_t>(4 * bz) * kN + 4 * by) * kN + 4 * bx], 1, kN, kN * kN);
            qelbench::keep(out.data());
        };
        const auto [oe, pe] = qelbench::measure_turns(bytes, ours_encode, peer_encode, opt.min_seconds);
        rep.row("zfp", std::string("encode ") + m.name, "field-128^3", bytes, {"ours", oe, ours_size},
                {{"libzfp block coder", pe, peer_size}});
        // The decoders read the buffers and sizes left by the encoders' last runs. Our decoder
        // also takes over the encoder's state memory, so the two pairs must not be mixed in one
        // measurement.
        const auto [od, pd] = qelbench::measure_turns(bytes, ours_decode, peer_decode, opt.min_seconds);
        rep.row("zfp", std::string("decode ") + m.name, "field-128^3", bytes, {"ours", od, ours_size},
                {{"libzfp block coder", pd, peer_size}});
        // Closing the zfp stream leaves its bit stream open, so that one is closed separately and
        // last.
        zfp_stream_close(zs);
        stream_close(bs);
    }
}

qelbench::Registrar reg("zfp", &run);

}  // namespace
