// Kernels of the LZ4 block codec behind the exported entry points. Arguments
// are checked by the callers; lengths are at least 1.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lz4/lz4_block_writer.h"
#include "qeldc.h"

namespace qel::lz4 {

using u8 = std::uint8_t;

inline constexpr std::int32_t kHashTableBytes = 16384;

// Position hash: a CRC-32C register started at byte 4 and fed bytes 0..3 as
// one word; `v` holds at least the first 5 bytes of the position (little
// endian). Callers keep the low 12 or 13 bits.
inline std::uint32_t hash5(std::uint64_t v) noexcept {
    return core::crc32c_step(static_cast<std::uint32_t>(v >> 32) & 0xFFu, static_cast<std::uint32_t>(v));
}

// Result of a decoder call. `lengths` tells whether consumed/produced are to
// be reported (false after qelStatusError and qelStatusSizeError).
struct DecodeResult {
    QelStatus status;
    bool lengths;
    std::int32_t consumed;
    std::int32_t produced;
};

// Decodes a block into out[0..capacity). Matches may reach `history` bytes
// before out (0: none; otherwise they lie in memory directly before out).
DecodeResult decode_block(const std::uint8_t* src, std::int32_t src_len, std::uint8_t* out, std::int32_t capacity,
                          std::size_t history) noexcept;

// External-dictionary decoding: positions count from buffer; positions below
// dict_len (>= 0) are dictionary bytes, the others buffer bytes; the output
// begins at position index.
DecodeResult decode_block_ext(const std::uint8_t* src, std::int32_t src_len, std::uint8_t* buffer,
                              std::int32_t index, std::int32_t capacity, const std::uint8_t* dict,
                              std::int32_t dict_len) noexcept;

// Encoders; the table is already cleared or prepared as each call requires.
// Return the block size.
std::int32_t encode_default(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, void* table) noexcept;
std::int32_t encode_fast(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, void* table,
                         std::int32_t acceleration) noexcept;

struct SafeResult {
    QelStatus status;
    std::int32_t covered;
    std::int32_t written;
};
SafeResult encode_safe(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t capacity,
                       void* table) noexcept;

// Stream encoders: table holds 4096 stream positions. History mode reads
// stream position c at src - index + c.
std::int32_t encode_history(const std::uint8_t* src, std::int32_t index, std::int32_t n, std::uint8_t* dst,
                            std::int32_t* table) noexcept;
SafeResult encode_history_safe(const std::uint8_t* src, std::int32_t index, std::int32_t n, std::uint8_t* dst,
                               std::int32_t capacity, std::int32_t* table) noexcept;
std::int32_t encode_ext(const std::uint8_t* src, std::int32_t index, std::int32_t n, std::uint8_t* dst,
                        std::int32_t* table, const std::uint8_t* dict, std::int32_t dict_len) noexcept;
SafeResult encode_ext_safe(const std::uint8_t* src, std::int32_t index, std::int32_t n, std::uint8_t* dst,
                           std::int32_t capacity, std::int32_t* table, const std::uint8_t* dict,
                           std::int32_t dict_len) noexcept;

void load_dict(std::int32_t* table, const std::uint8_t* dict, std::int32_t dict_len) noexcept;

// Shared by the encoders: candidate sources (where a remembered position's
// bytes are and how far a match from it may run), match counting, and the
// sinks that turn sequences into block bytes with or without a capacity.



// Number of bytes a[k] == b[k] for a + k < a_end. The first 8 bytes take
// the shortest path (most matches end there), longer ones go 16 at a time.
inline std::int64_t count_equal(const u8* a, const u8* b, const u8* const a_end) noexcept {
    const u8* const start = a;
    if (a + 8 <= a_end) {
        const std::uint64_t x = core::load_le64(a) ^ core::load_le64(b);
        if (x != 0) return __builtin_ctzll(x) >> 3;
        a += 8;
        b += 8;
    }
    while (a + 16 <= a_end) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (eq != 0xFFFFu) return (a - start) + __builtin_ctz(~eq);
        a += 16;
        b += 16;
    }
    while (a + 8 <= a_end) {
        const std::uint64_t x = core::load_le64(a) ^ core::load_le64(b);
        if (x != 0) return (a - start) + (__builtin_ctzll(x) >> 3);
        a += 8;
        b += 8;
    }
    while (a < a_end && *a == *b) {
        ++a;
        ++b;
    }
    return a - start;
}

// Number of bytes a[-1-k] == b[-1-k] for k < most. When 8 bytes before both
// are readable (`wide`), one word comparison settles the common case.
inline std::int64_t count_equal_back(const u8* a, const u8* b, const std::int64_t most, bool wide) noexcept {
    std::int64_t k = 0;
    if (wide) {
        const std::uint64_t x = core::load_le64(a - 8) ^ core::load_le64(b - 8);
        if (x != 0) {
            const std::int64_t e = __builtin_clzll(x) >> 3;
            return e < most ? e : most;
        }
        k = 8;
        if (most <= 8) return most;
    }
    while (k < most && a[-1 - k] == b[-1 - k]) ++k;
    return k;
}

// What an accepted candidate means: its bytes at cp, how many bytes before
// cp a backward extension may compare, how many bytes from cp a match may
// cover at most, and the offset to write.
struct Candidate {
    const u8* cp;
    std::int64_t back;
    std::int64_t fwd;
    std::uint32_t offset;
};

inline constexpr std::int64_t kUnlimited = INT64_MAX / 4;

// One independent block: entries are block positions. kDistance adds the
// 65535-byte distance test (sources of 65536 bytes and more).
template <typename Entry, int kBits, bool kDistance>
struct BlockSource {
    const u8* src;
    Entry* table;
    static constexpr std::uint32_t kMask = (1u << kBits) - 1;

    std::uint32_t slot(std::uint64_t v) const noexcept { return hash5(v) & kMask; }
    std::int64_t get(std::uint32_t h) const noexcept { return table[h]; }
    void put(std::uint32_t h, std::int64_t i) noexcept { table[h] = static_cast<Entry>(i); }
    // Both tests joined by & (no short-circuit): src + c is always readable
    // here (c is an earlier block position), so the bytes need not wait for
    // the distance test, which predicts badly (a stale entry far back is as
    // common as a short mismatch). The compiler still emits two branches;
    // a single word test measured no faster.
    bool accept(std::int64_t i, std::int64_t c, std::uint32_t w) const noexcept {
        const bool same = core::load_le32(src + c) == w;
        if constexpr (kDistance) return same & (i - c <= 65535);
        return same;
    }
    Candidate resolve(std::int64_t i, std::int64_t c) const noexcept {
        return Candidate{src + c, c, kUnlimited, static_cast<std::uint32_t>(i - c)};
    }
};

// A block of a stream whose earlier bytes lie directly before it in memory:
// entries are stream positions (block position + index); only candidates
// inside the block extend backwards.
struct HistorySource {
    const u8* src;
    std::int32_t* table;
    std::int64_t index;

    std::uint32_t slot(std::uint64_t v) const noexcept { return hash5(v) & 0xFFFu; }
    std::int64_t get(std::uint32_t h) const noexcept { return table[h]; }
    void put(std::uint32_t h, std::int64_t i) noexcept { table[h] = static_cast<std::int32_t>(index + i); }
    // Earlier data beyond the distance may be gone: read the current
    // position instead of it, which keeps the test free of a branch.
    bool accept(std::int64_t i, std::int64_t c, std::uint32_t w) const noexcept {
        const bool near = index + i - c <= 65535;
        const std::int64_t at = near ? c - index : i;
        return (core::load_le32(src + at) == w) & near;
    }
    Candidate resolve(std::int64_t i, std::int64_t c) const noexcept {
        const std::int64_t b = c - index;
        return Candidate{src + b, b > 0 ? b : 0, kUnlimited, static_cast<std::uint32_t>(index + i - c)};
    }
};

// A block with a separate dictionary standing for the stream positions just
// before the block. Dictionary candidates must leave 8 dictionary bytes and
// their matches stop at the dictionary end.
struct ExtSource {
    const u8* src;
    std::int32_t* table;
    std::int64_t index;
    const u8* dict;
    std::int64_t dict_len;

    std::uint32_t slot(std::uint64_t v) const noexcept { return hash5(v) & 0xFFFu; }
    std::int64_t get(std::uint32_t h) const noexcept { return table[h]; }
    void put(std::uint32_t h, std::int64_t i) noexcept { table[h] = static_cast<std::int32_t>(index + i); }
    bool accept(std::int64_t i, std::int64_t c, std::uint32_t w) const noexcept {
        if (index + i - c > 65535) return false;
        if (c >= index) return core::load_le32(src + (c - index)) == w;
        const std::int64_t o = dict_len - (index - c);
        if (o < 0 || o + 8 > dict_len) return false;
        return core::load_le32(dict + o) == w;
    }
    Candidate resolve(std::int64_t i, std::int64_t c) const noexcept {
        const auto offset = static_cast<std::uint32_t>(index + i - c);
        if (c >= index) return Candidate{src + (c - index), c - index, kUnlimited, offset};
        const std::int64_t o = dict_len - (index - c);
        return Candidate{dict + o, o, dict_len - o, offset};
    }
};

// One probe of both parses: hash the 8 bytes at pos, read that slot's entry
// into c, store pos there and test the candidate.
template <class Source>
inline bool insert_and_test(Source& s, const u8* src, std::int64_t pos, std::int64_t& c) noexcept {
    const std::uint64_t v = core::load_le64(src + pos);
    const std::uint32_t h = s.slot(v);
    c = s.get(h);
    s.put(h, pos);
    return s.accept(pos, c, static_cast<std::uint32_t>(v));
}

// Sink without a capacity: the destination holds max_block_size(n) bytes,
// and nothing is written past the block produced.
struct OpenSink {
    const u8* src;
    std::int64_t n;
    u8* dst;
    u8* op;

    bool opening(std::int64_t anchor, std::int64_t i, std::uint32_t offset, std::int64_t& L) noexcept {
        op = write_sequence_wide(op, src + anchor, static_cast<std::size_t>(i - anchor), offset,
                                 static_cast<std::size_t>(L));
        return true;
    }
    bool follow(std::int64_t anchor, std::int64_t i, std::uint32_t offset, std::int64_t L) noexcept {
        op = write_sequence_wide(op, src + anchor, static_cast<std::size_t>(i - anchor), offset,
                                 static_cast<std::size_t>(L));
        return true;
    }
    std::int32_t finish(std::int64_t anchor) noexcept {
        op = write_last_run(op, src + anchor, static_cast<std::size_t>(n - anchor));
        return static_cast<std::int32_t>(op - dst);
    }
};

// Sink with a capacity C. kOpeningRule selects the rules for the first
// sequence: true, the opening may be shortened or dropped by the room left
// after its literals (single blocks and history blocks); false, every
// sequence must fit with the same margin (external-dictionary blocks, whose
// status also turns short once a sequence was refused).
template <bool kOpeningRule>
struct CapSink {
    const u8* src;
    std::int64_t n;
    u8* dst;
    std::int64_t cap;
    std::int64_t op = 0;  // bytes written
    bool refused = false;
    // The last sequence written, to drop it when the block would break the
    // end rules after shortening.
    bool have_last = false;
    std::int64_t last_op = 0, last_anchor = 0, last_start = 0;

    bool opening(std::int64_t anchor, std::int64_t i, std::uint32_t offset, std::int64_t& L) noexcept {
        if constexpr (kOpeningRule) {
            const std::int64_t l = i - anchor;
            const std::int64_t E = cap - 8;
            if (1 + l + l / 255 > E) return false;
            const std::int64_t f = 1 + length_bytes(l) + l;
            if (f + (L + 236) / 255 > E) {
                const std::int64_t r = E - (f + 2);
                if (r < -1) return false;
                L = 255 * r + 528;
            }
            emit(anchor, i, offset, L);
            return true;
        } else {
            return follow(anchor, i, offset, L);
        }
    }
    bool follow(std::int64_t anchor, std::int64_t i, std::uint32_t offset, std::int64_t L) noexcept {
        const std::int64_t l = i - anchor;
        if (!(op + l + 3 + length_bytes(l) + length_bytes(L) < cap - 8)) {
            refused = true;
            return false;
        }
        emit(anchor, i, offset, L);
        return true;
    }
    void emit(std::int64_t anchor, std::int64_t i, std::uint32_t offset, std::int64_t L) noexcept {
        have_last = true;
        last_op = op;
        last_anchor = anchor;
        last_start = i;
        u8* e = write_sequence_wide(dst + op, src + anchor, static_cast<std::size_t>(i - anchor), offset,
                                    static_cast<std::size_t>(L));
        op = e - dst;
    }
    std::int64_t last_run_length(std::int64_t anchor) const noexcept {
        const std::int64_t room = cap - op;
        const std::int64_t r = n - anchor;
        std::int64_t m = r < room ? r : room - 1;
        while (1 + length_bytes(m) + m > room) --m;
        return m;
    }
    SafeResult finish(std::int64_t anchor) noexcept {
        std::int64_t m = last_run_length(anchor);
        if (have_last && (anchor + m - last_start < kMatchStartLimit || m < kLastLiterals)) {
            // Shortening left the last match too close to the end of the
            // covered prefix; end the block in literals before it instead.
            op = last_op;
            anchor = last_anchor;
            m = last_run_length(anchor);
        }
        u8* e = write_last_run(dst + op, src + anchor, static_cast<std::size_t>(m));
        const std::int64_t covered = anchor + m;
        const bool complete = covered == n && (kOpeningRule || !refused);
        return SafeResult{complete ? qelStatusOk : qelStatusDstSizeShort, static_cast<std::int32_t>(covered),
                          static_cast<std::int32_t>(e - dst)};
    }
};

}  // namespace qel::lz4
