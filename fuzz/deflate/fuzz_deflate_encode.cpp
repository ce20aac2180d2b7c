// Round trip of the Deflate encoder: the first bytes choose level, container
// and feed piece size, the rest is the data; the stream must decode back to
// it. Then the matchers alone, with a small window and pair capacity, must
// give pairs that replay to the data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "deflate/deflate_encoder.h"
#include "inflate/inflate_stream.h"
#include "qeldc.h"

namespace {

// Feeds the matcher a growing prefix of the data and replays its pairs into out after each call.
// Since src, index and both tables carry over between calls, a wrong position left by one call
// shows up as a mismatch in a later one.
void check_matcher(const std::uint8_t* data, std::size_t size, unsigned level, std::uint32_t cap) {
    const std::uint32_t ws = 256, hs = 256;
    // Minus the window size marks an empty entry: even from position 0 it lies a full 256 bytes
    // back, a distance the replay below rejects.
    std::vector<std::int32_t> head(hs, -256), chain(ws, -256);
    std::vector<std::uint32_t> ls(286), ds(30);
    std::vector<std::uint8_t> pl(cap);
    std::vector<std::uint16_t> pd(cap);
    std::vector<std::uint8_t> out;
    const std::uint8_t* src = data;
    std::uint32_t index = 0;
    std::size_t avail = 0;
    while (src < data + size) {
        // The visible end grows by 700 per call even if the last call stopped early for lack of
        // pair room, so rem can exceed 700.
        avail = std::min(size, avail + 700);
        const int flush = avail == size ? 2 : 0;
        std::uint32_t rem = static_cast<std::uint32_t>(data + avail - src);
        // In: room for pairs. Out: room left, so cap - c pairs were written.
        std::uint32_t c = cap;
        if (qelsDeflateLZ77_8u(&src, &rem, &index, src, ws, head.data(), chain.data(), hs, ls.data(), ds.data(),
                               pl.data(), pd.data(), &c, level, flush) != qelStatusOk)
            std::abort();
        for (std::uint32_t i = 0; i < cap - c; ++i) {
            // Distance 0 marks a literal held in pl; otherwise pl is the match length less 3.
            if (pd[i] == 0) {
                out.push_back(pl[i]);
                continue;
            }
            if (pd[i] >= ws || pd[i] > out.size()) std::abort();
            const std::size_t from = out.size() - pd[i];
            // Copying byte by byte lets a match overlap its own output: distance 1 with pl = 2
            // appends the last byte five times.
            for (unsigned k = 0; k < pl[i] + 3u; ++k) out.push_back(out[from + k]);
        }
        if (out.size() != static_cast<std::size_t>(src - data)) std::abort();
    }
    if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int level = data[0] % 31;
    const auto container = static_cast<qelfmt::deflate::Container>(data[1] % 3);
    const std::size_t piece = 1 + data[2] * 37u;
    data += 3;
    size -= 3;

    qelfmt::deflate::Encoder enc;
    if (!enc.init(container, level)) std::abort();
    std::vector<std::uint8_t> z;
    for (std::size_t i = 0; i < size; i += piece) enc.feed(data + i, std::min(piece, size - i), z);
    enc.finish(z);
    const auto fmt = container == qelfmt::deflate::Container::raw    ? qelfmt::InflateFormat::raw
                     : container == qelfmt::deflate::Container::zlib ? qelfmt::InflateFormat::zlib
                                                                     : qelfmt::InflateFormat::gzip;
    std::vector<std::uint8_t> back;
    if (!qelfmt::inflate_to_vector(fmt, z.data(), z.size(), back)) std::abort();
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();

    // Level 30 gets the round trip alone; the matcher runs for 0 to 29.
    if (level < 30) check_matcher(data, size, static_cast<unsigned>(level), 1 + piece % 300);
    return 0;
}
