// The default LZ4 parse: a greedy search whose schedule (which positions are
// hashed and in which order) fixes the output bytes. One engine serves the
// single-block encoders and both stream modes; the source policy says where
// remembered positions live, the sink how sequences are written.
#include "lz4/lz4_internal.h"

namespace qel::lz4 {
namespace {

// Where the opening search tests one position after the other and where its
// stepping scan starts; the stepping scan advances by u >> shift with u
// counting up from u0.
struct Opening {
    std::int64_t one_last;
    std::int64_t step_start;
    std::int64_t u0;
    int shift;
    std::int64_t bound_from_end;  // the opening match ends before n - this
};

constexpr Opening kOpeningSmall{16, 17, 16, 4, kLastLiterals};
constexpr Opening kOpeningLarge{63, 64, 64, 6, kLastLiterals};

template <class Source, class Sink>
auto parse(Source& s, Sink& sink, const u8* const src, const std::int64_t n, const Opening o) noexcept {
    const std::int64_t limit = n - 28;  // candidates start before this
    const u8* const follow_end = src + (n - kMatchStartLimit);
    std::int64_t anchor = 0;
    std::int64_t i = 0;
    std::int64_t c = 0;

    auto insert = [&](std::int64_t pos) noexcept { return insert_and_test(s, src, pos, c); };
    auto match_length = [&](const Candidate& k, const u8* stop) noexcept {
        const u8* e = stop;
        if (k.fwd < e - (src + i)) e = src + i + k.fwd;
        return 4 + count_equal(src + i + 4, k.cp + 4, e);
    };

    // Opening search and match.
    {
        bool found = false;
        for (i = 1; i <= o.one_last; ++i) {
            if (i >= limit) return sink.finish(anchor);
            if (insert(i)) {
                found = true;
                break;
            }
        }
        if (!found) {
            i = o.step_start;
            for (std::int64_t u = o.u0;; ++u) {
                if (i >= limit) return sink.finish(anchor);
                if (insert(i)) break;
                i += u >> o.shift;
            }
        }
        const Candidate k = s.resolve(i, c);
        std::int64_t L = match_length(k, src + (n - o.bound_from_end));
        if (!sink.opening(anchor, i, k.offset, L)) return sink.finish(anchor);
        anchor = i + L;
    }
    std::int64_t lit = i;  // literal length of the sequence just written

    for (;;) {
        bool found = false;
        std::int64_t start = anchor;
        if (lit <= 63) {
            for (std::int64_t t = 0; t < 16; ++t) {
                const std::int64_t q = anchor + 3 * t;
                if (q >= limit) return sink.finish(anchor);
                const std::uint64_t v = core::load_le64(src + q);
                const std::uint32_t h0 = s.slot(v);
                const std::uint32_t h1 = s.slot(v >> 8);
                const std::uint32_t h2 = s.slot(v >> 16);
                const std::int64_t c0 = s.get(h0), c1 = s.get(h1), c2 = s.get(h2);
                s.put(h0, q);
                s.put(h1, q + 1);
                s.put(h2, q + 2);
                if (s.accept(q, c0, static_cast<std::uint32_t>(v))) {
                    i = q, c = c0, found = true;
                    break;
                }
                if (s.accept(q + 1, c1, static_cast<std::uint32_t>(v >> 8))) {
                    i = q + 1, c = c1, found = true;
                    break;
                }
                if (s.accept(q + 2, c2, static_cast<std::uint32_t>(v >> 16))) {
                    i = q + 2, c = c2, found = true;
                    break;
                }
            }
            start = anchor + 48;
        }
        if (!found) {
            i = start;
            for (std::int64_t u = 128;; ++u) {
                if (i >= limit) return sink.finish(anchor);
                if (insert(i)) break;
                i += u >> 6;
            }
        }
        const Candidate k = s.resolve(i, c);
        std::int64_t L = match_length(k, follow_end);
        // Extending backwards keeps the match end; taking it from here keeps
        // the extension off the path to the next search.
        const std::int64_t end = i + L;
        if (i > anchor && k.back > 0) {
            const std::int64_t most = std::min(i - anchor, k.back);
            std::int64_t b = 0;
            while (b < most && src[i - 1 - b] == k.cp[-1 - b]) ++b;
            i -= b;
            L += b;
        }
        if (!sink.follow(anchor, i, k.offset, L)) return sink.finish(anchor);
        lit = i - anchor;
        anchor = end;
    }
}

template <class Sink>
auto parse_block(const u8* src, std::int32_t n, void* table, Sink& sink) noexcept {
    if (n <= 65535) {
        BlockSource<std::uint16_t, 12, false> s{src, static_cast<std::uint16_t*>(table)};
        return parse(s, sink, src, n, kOpeningSmall);
    }
    BlockSource<std::int32_t, 12, true> s{src, static_cast<std::int32_t*>(table)};
    return parse(s, sink, src, n, kOpeningLarge);
}

// The history opening tests one by one the positions whose stream position
// is at most 63, then steps from stream position 64 (block position 1 once
// the stream is that far).
Opening history_opening(std::int64_t index) noexcept {
    if (index >= 63) return Opening{0, 1, 64, 6, kLastLiterals};
    return Opening{63 - index, 64 - index, 64, 6, kLastLiterals};
}

constexpr Opening kOpeningExt{63, 64, 64, 6, kMatchStartLimit};

}  // namespace

std::int32_t encode_default(const u8* src, std::int32_t n, u8* dst, void* table) noexcept {
    OpenSink sink{src, n, dst, dst};
    return parse_block(src, n, table, sink);
}

SafeResult encode_safe(const u8* src, std::int32_t n, u8* dst, std::int32_t capacity, void* table) noexcept {
    CapSink<true> sink{src, n, dst, capacity};
    return parse_block(src, n, table, sink);
}

std::int32_t encode_history(const u8* src, std::int32_t index, std::int32_t n, u8* dst, std::int32_t* table) noexcept {
    HistorySource s{src, table, index};
    OpenSink sink{src, n, dst, dst};
    return parse(s, sink, src, n, history_opening(index));
}

SafeResult encode_history_safe(const u8* src, std::int32_t index, std::int32_t n, u8* dst, std::int32_t capacity,
                               std::int32_t* table) noexcept {
    HistorySource s{src, table, index};
    CapSink<true> sink{src, n, dst, capacity};
    return parse(s, sink, src, n, kOpeningLarge);
}

std::int32_t encode_ext(const u8* src, std::int32_t index, std::int32_t n, u8* dst, std::int32_t* table,
                        const u8* dict, std::int32_t dict_len) noexcept {
    ExtSource s{src, table, index, dict, dict_len};
    OpenSink sink{src, n, dst, dst};
    return parse(s, sink, src, n, kOpeningExt);
}

SafeResult encode_ext_safe(const u8* src, std::int32_t index, std::int32_t n, u8* dst, std::int32_t capacity,
                           std::int32_t* table, const u8* dict, std::int32_t dict_len) noexcept {
    ExtSource s{src, table, index, dict, dict_len};
    CapSink<false> sink{src, n, dst, capacity};
    return parse(s, sink, src, n, kOpeningExt);
}

void load_dict(std::int32_t* table, const u8* dict, std::int32_t dict_len) noexcept {
    for (std::int64_t i = 0; dict_len - i >= 9; i += 3)
        table[hash5(core::load_le64(dict + i)) & 0xFFFu] = static_cast<std::int32_t>(i);
}

}  // namespace qel::lz4
