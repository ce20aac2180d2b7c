// High-compression encoding of arbitrary data at every level, with any
// capacity, as one block, as the second block of a stream, and with an
// external dictionary. The destination is allocated to the exact capacity;
// every output, completed with the uncovered rest as a final literal run,
// must decode to the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeldc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void append_last_run(Bytes& b, const std::uint8_t* rest, std::size_t r) {
    if (r < 15) {
        b.push_back(static_cast<std::uint8_t>(r << 4));
    } else {
        b.push_back(0xF0);
        std::size_t v = r - 15;
        for (; v >= 255; v -= 255) b.push_back(255);
        b.push_back(static_cast<std::uint8_t>(v));
    }
    b.insert(b.end(), rest, rest + r);
}

// Decodes `block` as the stream bytes following `history` (prefix in the same
// buffer, or a separate dictionary) and checks it yields `want`.
void check_decode(const Bytes& block, const Bytes& history, bool separate, const std::uint8_t* want, std::size_t n) {
    Bytes buf(history.size() + n);
    if (!separate && !history.empty()) std::memcpy(buf.data(), history.data(), history.size());
    std::int32_t src_len = static_cast<std::int32_t>(block.size());
    std::int32_t cap = static_cast<std::int32_t>(n);
    const std::uint8_t* dict = history.empty() ? nullptr : separate ? history.data() : buf.data();
    const QelStatus st = qelsDecodeLZ4Dict_8u(block.data(), &src_len, buf.data(), static_cast<std::int32_t>(history.size()),
                                              &cap, dict, static_cast<std::int32_t>(history.size()));
    if (st != qelStatusOk || cap != static_cast<std::int32_t>(n) ||
        std::memcmp(buf.data() + history.size(), want, n) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const int level = static_cast<int>(data[0] % 14) - 2;
    const int mode = data[1] % 4;
    const std::size_t split = data[2] * size / 256;
    const unsigned cap_sel = data[3];
    data += 4;
    size -= 4;
    std::vector<std::uint32_t> hash(32768), chain(65536);
    QelLz4HcTables t{hash.data(), chain.data()};
    qelsEncodeLZ4HCHashTableInit_8u(&t);

    // Mode 0: one block. Otherwise the first part is encoded first (its
    // output only fills the tables) and the second part is checked.
    Bytes history;
    const std::uint8_t* src = data;
    std::size_t n = size;
    Bytes own;
    if (mode != 0 && split > 0 && split < size) {
        Bytes scratch(size + size / 255 + 16);
        std::int32_t len = static_cast<std::int32_t>(split), cap = static_cast<std::int32_t>(scratch.size());
        if (qelsEncodeLZ4HC_8u(data, 0, &len, scratch.data(), &cap, &t, nullptr, 0, level) != qelStatusOk) std::abort();
        history.assign(data, data + split);
        n = size - split;
        own.assign(data + split, data + size);
        src = mode == 1 ? data + split : own.data();
    }
    if (n == 0) return 0;
    const std::size_t full = n + n / 255 + 16;
    const std::size_t cap = cap_sel >= 128 ? full : cap_sel * full / 128;
    // A zero capacity still needs a valid pointer; its byte must stay as is.
    Bytes dst(cap ? cap : 1, 0x5A);
    std::int32_t len = static_cast<std::int32_t>(n), dl = static_cast<std::int32_t>(cap);
    const auto idx = static_cast<std::int32_t>(history.size());
    const std::uint8_t* dict = history.empty() ? nullptr : mode == 1 ? data : history.data();
    const auto dict_len = static_cast<std::int32_t>(history.size());
    QelStatus st;
    if (mode == 3)
        st = qelsEncodeLZ4HCDictLimit_8u(src, idx, &len, dst.data(), &dl, &t, dict, dict_len, level, 1);
    else
        st = qelsEncodeLZ4HC_8u(src, idx, &len, dst.data(), &dl, &t, dict, dict_len, level);
    const QelStatus partial = mode == 3 ? qelStatusDstLimitReached : qelStatusDstSizeShort;
    if (cap == 0 && dst[0] != 0x5A) std::abort();
    if (dl < 0 || static_cast<std::size_t>(dl) > cap || len < 0 || static_cast<std::size_t>(len) > n) std::abort();
    if (st == partial) {
        // Whole sequences and no final run: some bytes stay uncovered.
        if (static_cast<std::size_t>(len) >= n || cap >= full) std::abort();
    } else if (st != qelStatusOk || static_cast<std::size_t>(len) != n) {
        std::abort();
    }
    Bytes block(dst.begin(), dst.begin() + dl);
    if (st != qelStatusOk) append_last_run(block, src + len, n - static_cast<std::size_t>(len));
    check_decode(block, history, mode >= 2, src, n);
    return 0;
}
