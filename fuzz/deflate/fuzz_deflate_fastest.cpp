// Round trip of the fastest Deflate coder: the input is coded with the fixed
// code or with tables built from it, in calls of random source and room
// sizes, every buffer exactly its size, then decoded and compared. The
// first bytes pick the options and the call sizes.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "../../tests/deflate_fastest/symbol_decoder.h"
#include "qeldc.h"

namespace {

// A linear congruential generator. The shift drops the low bits, which have short periods in such
// generators, and keeps the upper 31.
struct Rng {
    std::uint64_t s;
    std::uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(s >> 33);
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

// Codes the input as one final block, keeping the pending bits (bb, bc), the position and the head
// table from call to call, then decodes the joined output with the same code tables. The generator
// is seeded from two input bytes, so a run repeats exactly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t opt = data[0];
    Rng rng{static_cast<std::uint64_t>(data[1]) << 8 | data[2]};
    // Every call copies its prefix, so keep the inputs moderate.
    const std::size_t cap = (data[0] & 32) ? 8192 : 65536;
    const std::vector<std::uint8_t> in(data + 3, data + std::min(size, cap + 3));
    static const std::uint32_t kHash[4] = {256, 1024, 4096, 65536};
    static const std::uint32_t kWin[4] = {256, 1024, 4096, 32768};
    const std::uint32_t hash = kHash[opt & 3], win = kWin[(opt >> 2) & 3];
    // tight uses the same bit as the 8192 cap above, so runs with tiny output rooms, which need
    // many more calls, work on the shorter inputs.
    const bool tables = opt & 16, tight = opt & 32;

    std::uint32_t lit[288], dist[30];
    std::uint8_t header[563];
    std::uint32_t header_bytes = 0, header_bits = 0;
    std::vector<std::int32_t> head(hash, -static_cast<std::int32_t>(win));
    if (tables) {
        std::uint32_t ls[286] = {}, ds[30] = {};
        if (!in.empty()) {
            const std::uint8_t* p = in.data();
            std::uint32_t rem = static_cast<std::uint32_t>(in.size()), idx = 0;
            check(qelsDeflateLZ77FastestGetStat_8u(&p, &rem, &idx, p, win, head.data(), hash, ls, ds, 2) ==
                  qelStatusOk);
            check(rem == 0);
        }
        check(qelsDeflateLZ77FastestGenHuffTable_8u(ls, ds, lit, dist) == qelStatusOk);
        check(qelsDeflateLZ77FastestGenHeader_8u(lit, dist, header, &header_bytes, &header_bits) == qelStatusOk);
        check(header_bytes == (header_bits + 7) / 8 && header_bytes <= 563);
        // The statistics pass left positions from the whole input in the table. Coding starts
        // again at position 0, where those entries would point ahead of the data.
        std::fill(head.begin(), head.end(), -static_cast<std::int32_t>(win));
    } else {
        // The fixed code, as the decoder needs it.
        auto rev = [](std::uint32_t c, std::uint32_t n) {
            // Deflate sends Huffman codes from their top bit while the stream fills bytes from the
            // low bit, so codes are stored reversed.
            std::uint32_t r = 0;
            for (std::uint32_t i = 0; i < n; ++i) r |= ((c >> i) & 1u) << (n - 1 - i);
            return r;
        };
        for (std::uint32_t s = 0; s < 288; ++s) {
            const std::uint32_t len = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            const std::uint32_t code = s < 144 ? 0x30 + s : s < 256 ? 0x190 + s - 144 : s < 280 ? s - 256 : 0xC0 + s - 280;
            // Code in the low 16 bits, length above. Symbol 65 has the 8-bit code 0x71, reversed
            // 0x8E, so its entry is 0x8008E.
            lit[s] = rev(code, len) | (len << 16);
        }
        for (std::uint32_t d = 0; d < 30; ++d) dist[d] = rev(d, 5) | (5u << 16);
    }

    std::vector<std::uint8_t> out;
    // The three block bits wait in the bit buffer: the low bit marks the final block, the next two
    // give the type, so 5 is dynamic codes and 3 is the fixed code.
    std::uint16_t bb = tables ? 5 : 3;
    std::uint32_t bc = 3, index = 0;
    std::size_t cut = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const bool last = cut >= in.size();
        if (!last) cut = std::min(in.size(), cut + 1 + rng.next() % 700);
        const bool final = cut >= in.size();
        // The prefix is copied afresh from position 0 and not from index, because matches may
        // reach back into data coded by earlier calls.
        std::vector<std::uint8_t> buf(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
        std::uint8_t dummy = 0;
        const std::uint8_t* src = buf.empty() ? &dummy : buf.data() + index;
        std::uint32_t rem = static_cast<std::uint32_t>(cut - index), idx = index, di = 0;
        // Room stays ample until some input has been taken, as the first output may include a
        // header of up to 563 bytes. After that a tight call gets 1 to 24 bytes.
        const std::uint32_t room = (tight && index > 0) ? 1 + rng.next() % 24 : 2 * rem + 700;
        std::vector<std::uint8_t> dst(room);
        QelStatus st;
        if (tables && index == 0)
            st = qelsDeflateLZ77FastestPrecompHeader_8u(&src, &rem, &idx, src, win, head.data(), hash, &bb, &bc,
                                                        dst.data(), room, &di, lit, dist, header, header_bits,
                                                        final ? 2 : 0);
        else
            st = qelsDeflateLZ77Fastest_8u(&src, &rem, &idx, src, win, head.data(), hash, &bb, &bc, dst.data(), room,
                                           &di, tables ? lit : nullptr, tables ? dist : nullptr, final ? 2 : 0);
        check(st == qelStatusOk && di <= room && bc <= 16);
        out.insert(out.end(), dst.begin(), dst.begin() + di);
        index = idx;
        // A stored position must have four bytes inside the prefix seen so far; negative entries
        // are empty or out of the current data.
        for (std::int32_t e : head) check(e < 0 || static_cast<std::size_t>(e) + 4 <= cut);
        if (final && rem == 0) break;
    }
    check(index == in.size());
    // Counted before the flush, so the padding in the last byte is left out and the decoder must
    // stop on this exact bit.
    const std::size_t bits = out.size() * 8 + bc;
    // Writes the pending bits low byte first: bc = 11 adds two bytes, bc = 0 none.
    for (std::uint32_t i = 0; i < bc; i += 8) out.push_back(static_cast<std::uint8_t>(bb >> i));
    // The three block bits, then the data (tables: the header follows them).
    const std::size_t start = tables ? header_bits : 3;
    const fastest_test::Decoded d = fastest_test::decode_symbols(out.data(), bits, start, lit, dist, in.size());
    check(d.ok && d.out == in && d.end_bit == bits);
    return 0;
}
