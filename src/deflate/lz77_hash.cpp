// Hash-table maintenance outside the matching loops: rebasing positions
// before they reach 2^31, and inserting runs of positions without matching.
#include <algorithm>

#include "deflate_internal.h"

namespace qel::deflate {

namespace {

// Moves every position in t down by delta, which the caller passes as a negative number, and stops
// at a floor of -32768. The first clamp lifts entries already below the floor, the second catches
// those the shift pushes under it. The sum is formed in 64 bits, so it cannot overflow.
void rebase_table(std::int32_t* t, std::uint32_t n, std::int64_t delta) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int64_t e = std::max<std::int64_t>(t[i], -32768) + delta;
        t[i] = static_cast<std::int32_t>(std::max<std::int64_t>(e, -32768));
    }
}

}  // namespace

void lz77_rebase(MatchJob& job, bool head_only) noexcept {
    const std::uint32_t rem = job.remaining;
    const std::uint32_t sum = job.index + job.win_size + rem;
    // For rem below 2^31 the XOR equals 2^31 - 1 - rem, so this fires once index + win_size + 2 *
    // rem reaches 2^31 - 1. With win_size 32768 and rem 65536 that is from index 2147319807 on.
    // Requiring index > win_size keeps delta negative.
    if (sum >= (0x7FFFFFFFu ^ rem) && job.index > job.win_size) {
        const std::int64_t delta = static_cast<std::int64_t>(job.win_size) - job.index;
        rebase_table(job.head, job.hash_size, delta);
        // The single-probe matcher passes head_only because it never reads the chain table.
        if (!head_only) rebase_table(job.chain, job.win_size, delta);
        job.index = job.win_size;
    }
}

void update_hash(const std::uint8_t* src, std::uint32_t pos, std::uint32_t len, std::int32_t* head,
                 std::uint32_t hash_size, std::int32_t* chain, std::uint32_t win_size, bool hash4_mode) noexcept {
    // Both sizes must be powers of two for these masks to work.
    const std::uint32_t hmask = hash_size - 1;
    const std::uint32_t wmask = win_size - 1;
    if (hash4_mode) {
        if (len < 4) return;
        // A position is inserted only if its four hash bytes lie inside src: len 10 inserts pos to
        // pos + 6.
        for (std::uint32_t i = 0; i + 3 < len; ++i) {
            const std::uint32_t p = pos + i;
            const std::uint32_t h = hash4(src + i, hmask);
            chain[p & wmask] = head[h];
            head[h] = static_cast<std::int32_t>(p);
        }
    } else {
        if (len < 3) return;
        // The rolling hash is seeded with two bytes, hence the length check before it. This mode
        // leaves chain untouched.
        std::uint32_t h = (static_cast<std::uint32_t>(src[0]) << 5) ^ src[1];
        for (std::uint32_t i = 0; i + 2 < len; ++i) {
            h = ((h << 5) ^ src[i + 2]) & hmask;
            head[h] = static_cast<std::int32_t>(pos + i);
        }
    }
}

}  // namespace qel::deflate
