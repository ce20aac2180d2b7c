// Zero-run coding: runs of zero bytes become their length in bijective
// base 2 (digits 0 and 1, lowest first), other values v the symbol v + 1.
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

ZeroRunResult zero_run_encode(const std::uint8_t* src, std::int32_t n, std::uint16_t* dst, std::int32_t cap,
                              std::uint32_t* freq) noexcept {
    std::int32_t p = 0, written = 0;
    std::uint64_t run = 0;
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
