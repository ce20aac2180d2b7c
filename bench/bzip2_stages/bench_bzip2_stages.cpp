// bzip2 block stages: the forward transform against divbwt on 900000-byte
// blocks (real files and repetitive ones), the inverse beside the peer's
// inverse, and the run-length, move-to-front and zero-run stages.
#include <divsufsort.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Bytes;
using qelbench::Measure;

constexpr std::size_t kBlock = 900000;

// One input for the stages; repetitive marks the blocks whose forward time run() compares with
// text-900k.
struct Block {
    std::string name;
    Bytes data;
    bool repetitive;
};

// Builds the blocks in an order run() depends on: the real files, then the joined blocks, then the
// repetitive ones, so that text-900k has been timed before a repetitive block is compared with it.
std::vector<Block> blocks(const qelbench::Options& opt) {
    std::vector<Block> b;
    for (const auto& in : opt.files) {
        if (in.data.size() < 100) continue;
        const std::size_t n = in.data.size() < kBlock ? in.data.size() : kBlock;
        b.push_back({in.name, Bytes(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n)), false});
    }
    // Full-size blocks made of the smaller real files, as a block coder
    // would see them in an archive: the text files, and everything else.
    Bytes text, mix;
    for (const auto& in : opt.files) {
        const bool is_text = in.name.size() > 4 && in.name.compare(in.name.size() - 4, 4, ".txt") == 0;
        // These two names come from default_corpus, whose own entries are kept out of the joined
        // blocks.
        if (in.name == "sources" || in.name == "binary") continue;
        Bytes& to = is_text ? text : mix;
        to.insert(to.end(), in.data.begin(), in.data.end());
    }
    // A joined block is added only when the files fill it completely. Without enough text there is
    // no text-900k, and run() then writes no comparison notes.
    for (auto* p : {&text, &mix})
        if (p->size() >= kBlock) {
            p->resize(kBlock);
            b.push_back({p == &text ? "text-900k" : "mix-900k", *p, false});
        }
    // Highly repetitive blocks: a short pattern, and a piece of text repeated
    // with an occasional change.
    Bytes ab(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) ab[i] = "ab"[i & 1];
    b.push_back({"rep:ab", ab, true});
    // The index below goes up to 3999, so the first file must hold at least that much. The
    // 4000-byte piece is repeated 225 times to fill the block.
    if (!opt.files.empty() && opt.files[0].data.size() >= 4096) {
        const Bytes& t = opt.files[0].data;
        Bytes r(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) r[i] = t[i % 4000];
        b.push_back({"rep:text4000", r, true});
        // The block above was pushed as a copy, so r can be changed for the next one. This flips
        // one bit in 18 bytes, at 0, 50000 and so on up to 850000; as 50000 is twelve and a half
        // pieces, the changes fall in turn on offsets 0 and 2000 of the piece.
        for (std::size_t i = 0; i < kBlock; i += 50000) r[i] ^= 0x20;
        b.push_back({"rep:text4000+edits", r, true});
    }
    return b;
}

// Takes every block through the transform and back, and a few through the other stages. Later
// stages read what earlier ones left in their buffers: l feeds the inverse and the move-to-front
// stage, m the zero-run stage, and each decoder reads the output of its encoder.
void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    const auto all = blocks(opt);
    double text_seconds = 0;  // our time on the text block, for the repetitive check
    for (const Block& blk : all) {
        const auto n = static_cast<std::int32_t>(blk.data.size());
        std::int32_t size = 0, inv_size = 0;
        qelsBWTFwdGetSize_8u(n, &size);
        qelsBWTInvGetSize_8u(n, &inv_size);
        std::vector<std::uint8_t> work(static_cast<std::size_t>(size)), inv_work(static_cast<std::size_t>(inv_size));
        Bytes l(blk.data.size()), back(blk.data.size()), pl(blk.data.size()), pback(blk.data.size());
        std::vector<saidx_t> sa(blk.data.size());
        std::int32_t index = 0;
        saidx_t pindex = 0;

        // Ours and the peer take turns, so load from other processes slows both alike.
        const auto [ours, peer] = qelbench::measure_turns(
            blk.data.size(), [&] { qelsBWTFwd_8u(blk.data.data(), l.data(), n, &index, work.data()); },
            [&] { pindex = divbwt(blk.data.data(), pl.data(), sa.data(), n); }, opt.min_seconds);
        // An output size of 0 means that there is none to report; write_svg leaves such rows out.
        rep.row("bzip2_stages", "BWT forward", blk.name, blk.data.size(), Measure{"ours", ours, 0},
                {Measure{"divsufsort divbwt", peer, 0}});
        // Turns MB/s back into seconds: 900000 bytes at 30 MB/s are 0.03 s, printed below as 30.0
        // ms.
        const double seconds = static_cast<double>(blk.data.size()) / (ours * 1e6);
        if (blk.name == "text-900k") text_seconds = seconds;
        // text_seconds is still 0 when no text-900k came earlier, and the division below must not
        // run then.
        if (blk.repetitive && text_seconds > 0) {
            char line[160];
            std::snprintf(line, sizeof line, "%s: %.1f ms, %.2fx our time on text-900k (%.1f ms; goal <= 3x)",
                          blk.name.c_str(), seconds * 1e3, seconds / text_seconds, text_seconds * 1e3);
            rep.note(line);
        }

        // Each inverse needs the transformed block and the index from its own forward transform.
        // The peer reuses sa as scratch space, its earlier contents being no longer needed.
        const auto [inv, pinv] = qelbench::measure_turns(
            blk.data.size(), [&] { qelsBWTInv_8u(l.data(), back.data(), n, index, inv_work.data()); },
            [&] { inverse_bw_transform(pl.data(), pback.data(), sa.data(), n, pindex); }, opt.min_seconds);
        if (back != blk.data) rep.note("MISMATCH: inverse of " + blk.name);
        rep.row("bzip2_stages", "BWT inverse", blk.name, blk.data.size(), Measure{"ours", inv, 0},
                {Measure{"divsufsort inverse", pinv, 0}});

        // The other stages, for information, on a few blocks only.
        if (blk.name != "text-900k" && blk.name != "mix-900k" && blk.name != "binary") continue;
        // Run-length coding of the original block.
        Bytes rle(blk.data.size() * 5 / 4 + 16);
        // A run of four equal bytes grows to five in bzip2's first run-length step, hence the room
        // of 5/4 above: 1125016 bytes for a full block.
        std::int32_t rle_len = 0;
        const double rle_mbps = qelbench::measure(
            blk.data.size(),
            [&] {
                QelRleEncodeState st;
                qelsEncodeRLEInit_BZ2_8u(&st);
                const std::uint8_t* p = blk.data.data();
                std::int32_t left = n;
                // Capacity on entry, coded length on return; it is reset together with the state
                // and the input pointer so that each run does the same work.
                rle_len = static_cast<std::int32_t>(rle.size());
                qelsEncodeRLE_BZ2_8u(&p, &left, rle.data(), &rle_len, &st);
            },
            opt.min_seconds);
        rep.row("bzip2_stages", "RLE encode", blk.name, blk.data.size(),
                Measure{"ours", rle_mbps, static_cast<std::size_t>(rle_len)}, {});
        Bytes dec(blk.data.size());
        const double rled_mbps = qelbench::measure(
            blk.data.size(),
            [&] {
                QelRleDecodeState st;
                qelsDecodeRLEStateInit_BZ2_8u(&st);
                const std::uint8_t* p = rle.data();
                std::uint8_t* d = dec.data();
                std::int32_t left = rle_len, room = n;
                qelsDecodeRLEState_BZ2_8u(&p, &left, &d, &room, &st);
            },
            opt.min_seconds);
        rep.row("bzip2_stages", "RLE decode", blk.name, blk.data.size(), Measure{"ours", rled_mbps, 0}, {});

        // Move-to-front and zero-run coding of the transform output.
        Bytes m(blk.data.size()), mi(blk.data.size());
        const double mtf = qelbench::measure(
            blk.data.size(),
            [&] {
                QelMtfState st;
                qelsMTFInit_8u(&st);
                qelsMTFFwd_8u(l.data(), m.data(), n, &st);
            },
            opt.min_seconds);
        rep.row("bzip2_stages", "MTF forward", blk.name, blk.data.size(), Measure{"ours", mtf, 0}, {});
        const double mtfi = qelbench::measure(
            blk.data.size(),
            [&] {
                QelMtfState st;
                qelsMTFInit_8u(&st);
                qelsMTFInv_8u(m.data(), mi.data(), n, &st);
            },
            opt.min_seconds);
        rep.row("bzip2_stages", "MTF inverse", blk.name, blk.data.size(), Measure{"ours", mtfi, 0}, {});
        std::vector<std::uint16_t> sym(blk.data.size());
        // Room for bzip2's largest alphabet: two run symbols, 255 non-zero move-to-front values
        // and the end-of-block symbol.
        std::vector<std::uint32_t> freq(258);
        std::int32_t nsym = 0;
        const double z = qelbench::measure(
            blk.data.size(),
            [&] {
                const std::uint8_t* p = m.data();
                std::int32_t left = n;
                nsym = n;
                qelsEncodeZ1Z2_BZ2_8u16u(&p, &left, sym.data(), &nsym, freq.data());
            },
            opt.min_seconds);
        // Symbols are 16 bits wide, so 300000 of them count as 600000 bytes; this is the size
        // before any entropy coding.
        rep.row("bzip2_stages", "zero-run encode", blk.name, blk.data.size(),
                Measure{"ours", z, static_cast<std::size_t>(nsym) * 2}, {});
        Bytes zd(blk.data.size());
        const double zdec = qelbench::measure(
            blk.data.size(),
            [&] {
                const std::uint16_t* p = sym.data();
                std::int32_t left = nsym, cap = n;
                qelsDecodeZ1Z2_BZ2_16u8u(&p, &left, zd.data(), &cap);
            },
            opt.min_seconds);
        rep.row("bzip2_stages", "zero-run decode", blk.name, blk.data.size(), Measure{"ours", zdec, 0}, {});
    }
}

qelbench::Registrar reg("bzip2_stages", &run);

}  // namespace
