// Round trips through the stream encoders: a history block after a random
// prefix of the same buffer, and an external-dictionary block with a
// loaded dictionary, both unlimited and capacity-limited.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

namespace {

// Decodes block behind dlen bytes of history and traps unless all len bytes are consumed and
// exactly n bytes equal to want come out. With prefix set, the history is copied directly before
// the output and passed as the dictionary. Otherwise those first dlen bytes of buf stay zero and
// dict is passed as a separate allocation.
void check(const std::vector<std::uint8_t>& block, std::int32_t len, const std::uint8_t* want, std::int32_t n,
           const std::uint8_t* dict, std::int32_t dlen, bool prefix) {
    if (n == 0) return;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(dlen + n));
    if (prefix) std::memcpy(buf.data(), dict, static_cast<std::size_t>(dlen));
    std::int32_t consumed = len, produced = n;
    const QelStatus st = qelsDecodeLZ4Dict_8u(block.data(), &consumed, buf.data(), dlen, &produced,
                                              dlen ? (prefix ? buf.data() : dict) : nullptr, dlen);
    if (st != qelStatusOk || produced != n || consumed != len) __builtin_trap();
    if (std::memcmp(buf.data() + dlen, want, static_cast<std::size_t>(n)) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5 || size > (1u << 18)) return 0;
    const std::size_t body = size - 4;
    // The remainder lies in 0 to body - 1, so the source block keeps at least one byte while the
    // history may be empty.
    const std::int32_t split = static_cast<std::int32_t>((data[0] | (data[1] << 8)) % body);
    const std::int32_t cap_pick = data[2] | (data[3] << 8);
    const std::uint8_t* all = data + 4;
    const std::int32_t n = static_cast<std::int32_t>(body) - split;
    if (n < 1) return 0;
    const std::size_t bound = 1 + static_cast<std::size_t>(n) + (static_cast<std::size_t>(n) + 240) / 255;
    const std::int32_t cap = 1 + cap_pick % static_cast<std::int32_t>(bound + 8);
    // The source block needs the history before it in one buffer.
    std::vector<std::uint8_t> stream(all, all + body);
    const std::uint8_t* src = stream.data() + split;
    std::vector<std::uint8_t> dict(all, all + split);

    // Round 0 passes no dictionary and relies on the split bytes lying before src in stream. Round
    // 1 loads dict into the table and passes it as well. When split is 0, round 1 also passes null
    // and length 0.
    for (int ext = 0; ext < 2; ++ext) {
        std::vector<std::int32_t> table(4096);
        qelsEncodeLZ4DictHashTableInit_8u(table.data(), 1);
        if (ext && split > 0) qelsEncodeLZ4LoadDict_8u(table.data(), dict.data(), split);
        const std::uint8_t* d = ext && split > 0 ? dict.data() : nullptr;
        std::vector<std::uint8_t> block(bound);
        std::int32_t len = 0;
        // The copy must be taken before the first encode, which is given table to work in. The
        // capacity-limited encoder thereby starts from the same freshly prepared table.
        std::vector<std::int32_t> t2 = table;
        if (qelsEncodeLZ4Dict_8u(src, split, n, block.data(), &len, table.data(), d, d ? split : 0) != qelStatusOk)
            __builtin_trap();
        // stream and dict begin with the same split bytes, so the choice here only decides where
        // the decoder finds its history.
        check(block, len, src, n, ext ? dict.data() : stream.data(), split, !ext);

        std::vector<std::uint8_t> safe(static_cast<std::size_t>(cap));
        std::int32_t covered = n, written = cap;
        const QelStatus st =
            qelsEncodeLZ4DictSafe_8u(src, split, &covered, safe.data(), &written, t2.data(), d, d ? split : 0);
        if ((st != qelStatusOk && st != qelStatusDstSizeShort) || written > cap || covered > n) __builtin_trap();
        if (st == qelStatusOk && covered != n) __builtin_trap();
        // Even when room ran out, the bytes written must form a complete block that decodes to the
        // covered prefix.
        check(safe, written, src, covered, ext ? dict.data() : stream.data(), split, !ext);
    }
    return 0;
}
