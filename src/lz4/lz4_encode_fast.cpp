// The accelerated LZ4 parse: positions are tested in groups of four spaced
// by a step that starts at the acceleration and grows every 16 groups, so
// incompressible data is skipped quickly. Small sources use a 13-bit hash
// over 8192 16-bit entries; the schedule fixes the output bytes.
#include "lz4/lz4_internal.h"

namespace qel::lz4 {
namespace {

// Walks the source once, probing a hash table for an earlier position with the same four bytes,
// and returns the block size. A hit jumps to the match loop, which extends the match both ways,
// writes it through the sink and probes right behind it; when those probes miss, scanning resumes
// with the step reset. All exits go through sink.finish, which writes everything from anchor on as
// literals.
template <class Source, bool kSmall>
std::int32_t parse_fast(Source& s, const u8* const src, const std::int64_t n, u8* const dst,
                        const std::int64_t accel) noexcept {
    OpenSink sink{src, n, dst, dst};
    if (kSmall && n <= 29) return sink.finish(0);
    const std::int64_t limit = n - 28;
    const u8* const match_end = src + (n - kLastLiterals);
    std::int64_t anchor = 0;
    std::int64_t i = 0;
    std::int64_t c = 0;

    // Overwrites c even on a miss, so a hit must reach resolve before the next probe.
    auto insert = [&](std::int64_t pos) noexcept { return insert_and_test(s, src, pos, c); };

    std::int64_t g;
    {
        const std::uint64_t v = core::load_le64(src + 1);
        s.put(s.slot(v), 1);
        if (static_cast<std::uint32_t>(v) == core::load_le32(src)) {
            i = 1;
            c = 0;
            goto match;
        }
        g = 2;
    }

    for (;;) {
        // Group scan, then (small sources) the tail scan near the end.
        {
            std::int64_t step = accel;
            std::int64_t groups = 0;
            for (;;) {
                // The fourth probe is the farthest, so testing it covers the whole group.
                if (g + 3 * step >= limit) {
                    if (!kSmall) return sink.finish(anchor);
                    // Continues the group schedule one probe at a time, since t >> 6 equals accel
                    // + groups / 16. With accel 1 and 15 groups done, t is 124 and the step 1;
                    // four probes later t is 128 and the step 2.
                    std::int64_t t = 64 * accel + 4 * groups;
                    for (;;) {
                        if (g >= limit) return sink.finish(anchor);
                        if (insert(g)) {
                            i = g;
                            goto match;
                        }
                        g += step;
                        ++t;
                        step = t >> 6;
                    }
                }
                if (insert(g)) {
                    i = g;
                    goto match;
                }
                if (insert(g + step)) {
                    i = g + step;
                    goto match;
                }
                if (insert(g + 2 * step)) {
                    i = g + 2 * step;
                    goto match;
                }
                if (insert(g + 3 * step)) {
                    i = g + 3 * step;
                    goto match;
                }
                g += 4 * step;
                ++groups;
                step = accel + (groups >> 4);
            }
        }

    match:
        for (;;) {
            const Candidate k = s.resolve(i, c);
            // The probe already proved four bytes equal, so counting starts after them.
            std::int64_t L = 4 + count_equal(src + i + 4, k.cp + 4, match_end);
            const std::int64_t end = i + L;  // unchanged by the backward extension
            if (i > anchor && k.back > 0) {
                // Stops at anchor, because earlier bytes are already written, and at the
                // candidate's first readable byte.
                const std::int64_t most = std::min(i - anchor, k.back);
                const std::int64_t b = count_equal_back(src + i, k.cp, most, i >= 8 && k.back >= 8);
                i -= b;
                L += b;
            }
            sink.follow(anchor, i, k.offset, L);
            anchor = end;
            if (anchor + 1 >= limit) return sink.finish(anchor);
            const std::int64_t a2 = anchor - 2;
            // Positions inside a match are otherwise not entered; storing this one before the next
            // probe lets that probe find it.
            s.put(s.slot(core::load_le64(src + a2)), a2);
            if (insert(anchor)) {
                i = anchor;
                continue;
            }
            if (insert(anchor + 1)) {
                i = anchor + 1;
                continue;
            }
            break;
        }
        // anchor and anchor + 1 were just probed.
        g = anchor + 2;
    }
}

}  // namespace

// Up to 65535 bytes, positions fit 16-bit entries and no offset can exceed 65535, so the distance
// test is dropped. Both layouts fill 16384 bytes: 8192 * 2 or 4096 * 4.
std::int32_t encode_fast(const u8* src, std::int32_t n, u8* dst, void* table, std::int32_t acceleration) noexcept {
    if (n <= 65535) {
        BlockSource<std::uint16_t, 13, false> s{src, static_cast<std::uint16_t*>(table)};
        return parse_fast<decltype(s), true>(s, src, n, dst, acceleration);
    }
    BlockSource<std::int32_t, 12, true> s{src, static_cast<std::int32_t*>(table)};
    return parse_fast<decltype(s), false>(s, src, n, dst, acceleration);
}

}  // namespace qel::lz4
