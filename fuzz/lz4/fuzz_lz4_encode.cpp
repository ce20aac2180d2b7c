// Round trips through the single-block encoders: default, accelerated (any
// acceleration) and capacity-limited (any capacity). Every block decodes to
// the source prefix it reports and stays within the room it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeldc.h"

namespace {

// Decodes the first len bytes of block into a buffer of exactly n bytes and traps unless the
// status is OK, n bytes come out and they equal want. An n of 0 returns early, which happens when
// the capacity-limited encoder covers nothing.
void check_decodes(const std::vector<std::uint8_t>& block, std::int32_t len, const std::uint8_t* want,
                   std::int32_t n) {
    if (n == 0) return;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    std::int32_t cap = n;
    if (qelsDecodeLZ4_8u(block.data(), len, out.data(), &cap) != qelStatusOk || cap != n) __builtin_trap();
    if (std::memcmp(out.data(), want, static_cast<std::size_t>(n)) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > (1u << 20)) return 0;
    const std::int32_t accel = 1 + (data[0] % 40);
    const std::int32_t cap_pick = data[1] | (data[2] << 8);
    const std::uint8_t* src = data + 3;
    const auto n = static_cast<std::int32_t>(size - 3);
    std::vector<std::uint8_t> table(16384);
    // Size of a block holding one literal run: a token, the n bytes, and the length bytes needed
    // from 15 literals on. For n = 14 the last term is 254 / 255 = 0, for n = 15 it is 1, for n =
    // 270 it is 2.
    const std::size_t bound = 1 + static_cast<std::size_t>(n) + (static_cast<std::size_t>(n) + 240) / 255;

    std::vector<std::uint8_t> block(bound);
    std::int32_t len = 0;
    if (qelsEncodeLZ4_8u(src, n, block.data(), &len, table.data()) != qelStatusOk) __builtin_trap();
    check_decodes(block, len, src, n);

    std::vector<std::uint8_t> fast(bound);
    if (qelsEncodeLZ4Fast_8u(src, n, fast.data(), &len, table.data(), accel) != qelStatusOk) __builtin_trap();
    check_decodes(fast, len, src, n);

    // Runs from 1 to bound + 8, so both hopeless and ample room occur. With n = 1 the bound is 2
    // and cap lies in 1 to 10.
    const std::int32_t cap = 1 + cap_pick % static_cast<std::int32_t>(bound + 8);
    std::vector<std::uint8_t> safe(static_cast<std::size_t>(cap));
    std::int32_t covered = n, written = cap;
    const QelStatus st = qelsEncodeLZ4Safe_8u(src, &covered, safe.data(), &written, table.data());
    if ((st != qelStatusOk && st != qelStatusDstSizeShort) || written > cap || covered > n) __builtin_trap();
    // OK must mean full coverage, and a short destination must leave at least one source byte
    // uncovered.
    if ((st == qelStatusOk) != (covered == n)) __builtin_trap();
    check_decodes(safe, written, src, covered);
    return 0;
}
