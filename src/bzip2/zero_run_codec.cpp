// Zero-run coding: runs of zero bytes become their length in bijective
// base 2 (digits 0 and 1, lowest first), other values v the symbol v + 1.
#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

namespace {

// Digits of a run of r >= 1 zeros: the bits of r + 1 below its top bit.
inline std::int64_t run_digits(std::uint64_t r) noexcept { return std::bit_width(r + 1) - 1; }

// The longest run that k >= 1 digits can hold: 2^(k+1) - 2.
inline std::uint64_t max_run(std::int64_t k) noexcept {
    return k >= 62 ? ~std::uint64_t{0} >> 1 : (std::uint64_t{1} << (k + 1)) - 2;
}

inline std::int32_t put_run(std::uint64_t r, std::uint16_t* out, std::uint32_t* freq) noexcept {
    std::uint64_t v = r + 1;
    std::int32_t k = 0;
    while (v > 1) {
        const std::uint16_t d = static_cast<std::uint16_t>(v & 1);
        out[k++] = d;
        ++freq[d];
        v >>= 1;
    }
    return k;
}

}  // namespace

namespace {

// Byte by byte from src[p], with `run` zeros before p still to code.
ZeroRunResult encode_from(const std::uint8_t* src, std::int32_t n, std::int32_t p, std::uint64_t run,
                          std::uint16_t* dst, std::int32_t written, std::int32_t cap, std::uint32_t* freq) noexcept {
    while (p < n && written < cap) {
        const std::uint8_t b = src[p];
        if (b == 0) {
            ++run;
            ++p;
            continue;
        }
        const std::int64_t room = cap - written;
        const std::int64_t need = (run ? run_digits(run) : 0) + 1;
        if (need <= room) {
            if (run) written += put_run(run, dst + written, freq);
            const std::uint16_t s = static_cast<std::uint16_t>(b + 1);
            dst[written++] = s;
            ++freq[s];
            ++p;
            run = 0;
            continue;
        }
        // Code the longest part of the run that fits; the rest of it and b
        // stay in the source.
        std::uint64_t m = max_run(room);
        if (m > run) m = run;
        written += put_run(m, dst + written, freq);
        return {p - static_cast<std::int32_t>(run - m), written};
    }
    if (run) {
        const std::int64_t room = cap - written;
        std::uint64_t m = run;
        if (run_digits(run) > room) m = max_run(room);
        written += put_run(m, dst + written, freq);
        p -= static_cast<std::int32_t>(run - m);
    }
    return {p, written};
}

// Digits of runs of 0..14 zeros, four to a word (lowest first), and how
// many there are.
struct ShortRun {
    std::uint64_t digits;
    std::uint8_t count;
};
constexpr auto kShortRuns = [] {
    std::array<ShortRun, 15> t{};
    for (std::uint32_t r = 1; r < 15; ++r) {
        std::uint32_t v = r + 1;
        int k = 0;
        while (v > 1) {
            t[r].digits |= static_cast<std::uint64_t>(v & 1) << (16 * k);
            ++k;
            v >>= 1;
        }
        t[r].count = static_cast<std::uint8_t>(k);
    }
    return t;
}();

// 64 source bytes at a time (then 16), the nonzero bytes found from compare
// masks, so the loop over a mask's symbols ends once per 64 bytes.
// Runs up to 14 zeros come from a table as one 8-byte store, so the words
// after the last symbol may be overwritten; the caller ends the bulk part
// where at least three symbols still follow, which cover them. Returns the
// bytes taken (whole chunks) and the zeros pending after them in *pending.
ZeroRunResult encode_bulk(const std::uint8_t* src, std::int32_t stop, std::uint16_t* dst, std::uint32_t* freq,
                          std::uint64_t* pending) noexcept {
    std::uint16_t* out = dst;
    std::uint64_t run = 0;
    std::int32_t p = 0;
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    auto zeros16 = [&](std::int32_t k) -> std::uint64_t {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    };
    auto widen16 = [&](std::int32_t k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi16(_mm_unpacklo_epi8(v, zero), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_add_epi16(_mm_unpackhi_epi8(v, zero), one));
        out += 16;
    };
    // The symbols of `width` bytes at p whose zero bytes are the set bits
    // of `zeros`, neither all nor (with no run pending) none of them.
    auto code = [&](std::uint64_t zeros, int width) {
        std::uint64_t nonzero = ~zeros & (width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1);
        int prev = -1;
        do {
            const int k = __builtin_ctzll(nonzero);
            nonzero &= nonzero - 1;
            run += static_cast<std::uint64_t>(k - prev - 1);
            prev = k;
            if (run < 15) {
                const ShortRun& r = kShortRuns[run];
                std::memcpy(out, &r.digits, 8);
                out += r.count;
            } else {
                for (std::uint64_t d = run + 1; d > 1; d >>= 1) *out++ = static_cast<std::uint16_t>(d & 1);
            }
            run = 0;
            const std::uint16_t s = static_cast<std::uint16_t>(src[p + k] + 1);
            *out++ = s;
        } while (nonzero);
        run = static_cast<std::uint64_t>(width - 1 - prev);
    };
    for (; p + 64 <= stop; p += 64) {
        const std::uint64_t zeros = zeros16(p) | zeros16(p + 16) << 16 | zeros16(p + 32) << 32 | zeros16(p + 48) << 48;
        if (zeros == ~std::uint64_t{0}) {
            run += 64;
        } else if (zeros == 0 && run == 0) {
            for (int k = 0; k < 64; k += 16) widen16(p + k);
        } else {
            code(zeros, 64);
        }
    }
    for (; p + 16 <= stop; p += 16) {
        const std::uint64_t zeros = zeros16(p);
        if (zeros == 0xFFFF) {
            run += 16;
        } else if (zeros == 0 && run == 0) {
            widen16(p);
        } else {
            code(zeros, 16);
        }
    }
    // The counts in a pass of their own, in four copies taken in turn, so
    // repeated symbols do not chain their increments.
    std::uint32_t counts[4][258] = {};
    const std::int32_t written = static_cast<std::int32_t>(out - dst);
    std::int32_t q = 0;
    for (; q + 4 <= written; q += 4) {
        ++counts[0][dst[q]];
        ++counts[1][dst[q + 1]];
        ++counts[2][dst[q + 2]];
        ++counts[3][dst[q + 3]];
    }
    for (; q < written; ++q) ++counts[0][dst[q]];
    for (int s = 0; s < 258; ++s) freq[s] += counts[0][s] + counts[1][s] + counts[2][s] + counts[3][s];
    *pending = run;
    return {p, static_cast<std::int32_t>(out - dst)};
}

}  // namespace

ZeroRunResult zero_run_encode(const std::uint8_t* src, std::int32_t n, std::uint16_t* dst, std::int32_t cap,
                              std::uint32_t* freq) noexcept {
    // The output never has more symbols than the source has bytes, so with
    // that much room the bulk coder needs no capacity checks.
    if (n >= 4096 && cap >= n) {
        std::int32_t stop = n, symbols_after = 0;
        while (stop > 0 && symbols_after < 3) symbols_after += src[--stop] != 0;
        if (symbols_after == 3) {
            std::uint64_t run = 0;
            const ZeroRunResult bulk = encode_bulk(src, stop, dst, freq, &run);
            return encode_from(src, n, bulk.consumed, run, dst, bulk.written, cap, freq);
        }
    }
    return encode_from(src, n, 0, 0, dst, 0, cap, freq);
}

ZeroRunResult zero_run_decode(const std::uint16_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t cap) noexcept {
    std::int32_t p = 0, written = 0;
    while (p < n) {
        std::int32_t q = p;
        std::uint64_t run = 0, weight = 1;
        const std::uint64_t left = static_cast<std::uint64_t>(cap - written);
        // Once the run exceeds the room it cannot fit; stop adding to it.
        while (q < n && src[q] < 2) {
            if (run <= left) run += (src[q] + 1u) * weight;
            if (weight <= left) weight <<= 1;
            ++q;
        }
        if (q > p) {
            if (run > left) break;
            std::memset(dst + written, 0, static_cast<std::size_t>(run));
            written += static_cast<std::int32_t>(run);
            p = q;
        }
        if (q < n) {
            if (written == cap) break;
            dst[written++] = static_cast<std::uint8_t>(src[q] - 1);
            p = q + 1;
        }
    }
    return {p, written};
}

}  // namespace qel::bzip2
