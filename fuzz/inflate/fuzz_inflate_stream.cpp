// Mutated raw / zlib / gzip streams through the front end, whole and fed in
// pseudo-random pieces: both must end the same way and never leave the
// buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "inflate/inflate_stream.h"

namespace {

struct Rng {
    std::uint64_t s;
    std::uint32_t next(std::uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return n ? static_cast<std::uint32_t>((s >> 33) % n) : 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const qelfmt::InflateFormat fmt = static_cast<qelfmt::InflateFormat>(data[0] & 3);
    Rng rng{data[1] * 0x9E3779B97F4A7C15ull + size};
    data += 2;
    size -= 2;

    constexpr std::size_t kCap = 1 << 18;
    static std::vector<std::uint8_t> whole(kCap);  // kept across runs: no page faults per input
    std::size_t whole_n = 0, whole_used = 0;
    const qelfmt::InflateResult r1 =
        qelfmt::inflate_buffer(fmt, data, size, whole.data(), whole.size(), &whole_n, &whole_used);

    qelfmt::InflateStream s(fmt);
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    qelfmt::InflateResult r2 = qelfmt::InflateResult::need_input;
    for (int calls = 0; calls < 1000000 && out.size() <= kCap; ++calls) {
        const std::size_t in_n = std::min<std::size_t>(size - pos, rng.next(4) ? rng.next(64) : rng.next(4096));
        const std::size_t out_n = rng.next(4) ? rng.next(300) : rng.next(40000);
        // Pieces sit at the very end of their allocations, so that a read or
        // write past a piece is caught; the allocations are kept across
        // runs, which keeps the fuzzer fast under the sanitizers.
        static std::unique_ptr<std::uint8_t[]> in_pool(new std::uint8_t[4096]), out_pool(new std::uint8_t[40000]);
        std::uint8_t* in_piece = in_pool.get() + 4096 - in_n;
        if (in_n) std::memcpy(in_piece, data + pos, in_n);
        std::uint8_t* out_piece = out_pool.get() + 40000 - out_n;
        std::size_t used = 0, produced = 0;
        r2 = s.feed(in_piece, in_n, used, out_piece, out_n, produced);
        if (used > in_n || produced > out_n) std::abort();
        pos += used;
        out.insert(out.end(), out_piece, out_piece + produced);
        if (r2 == qelfmt::InflateResult::error) break;
        // a gzip member may end where a piece ends: more input may start
        // another member, so only an end that takes nothing more is final
        if (r2 == qelfmt::InflateResult::end && (pos == size || (used == 0 && in_n > 0))) break;
        if (r2 == qelfmt::InflateResult::need_input && pos == size) {
            r2 = s.finish();
            break;
        }
    }
    if (out.size() > kCap) return 0;
    // Both ways agree on valid streams.
    if (r1 == qelfmt::InflateResult::end) {
        if (r2 != qelfmt::InflateResult::end || out.size() != whole_n ||
            (whole_n && std::memcmp(out.data(), whole.data(), whole_n) != 0))
            std::abort();
    }
    if (r2 == qelfmt::InflateResult::end && r1 != qelfmt::InflateResult::end) std::abort();
    return 0;
}
