// The dynamic block header of the fastest level: all 286 + 30 code lengths,
// run-length coded list by list, under a length-limited code-length code.
#include <cstdint>
#include <cstring>

#include "deflate_codes.h"
#include "fastest_internal.h"

namespace qel::deflate::fastest {
namespace {

// Builds the header of a dynamic Deflate block from two tables of codes. The lengths in the tables
// are gathered into one array and turned into run-length entries, whose symbols are counted to
// build the small code that carries them. Output starts only after that, since the lengths of the
// small code must precede the entries.
struct Entry {
    std::uint8_t sym;    // 0..18
    std::uint8_t extra;  // repeat count bits of 16, 17, 18
};

// Run-length codes one list of lengths; returns the entries written.
std::uint32_t run_length(const std::uint8_t* len, std::uint32_t n, Entry* out) noexcept {
    std::uint32_t count = 0;
    int prev = -1;
    std::uint32_t i = 0;
    while (i < n) {
        if (len[i] == 0) {
            std::uint32_t r = 1;
            while (r < 138 && i + r < n && len[i + r] == 0) ++r;
            // Symbol 18 covers 11 to 138 zeros and 17 covers 3 to 10, each storing the count above
            // its minimum: 140 zeros give {18, 127} and two plain zeros.
            if (r >= 11) out[count++] = {18, static_cast<std::uint8_t>(r - 11)};
            else if (r >= 3) out[count++] = {17, static_cast<std::uint8_t>(r - 3)};
            else for (std::uint32_t t = 0; t < r; ++t) out[count++] = {0, 0};
            // Symbol 16 repeats the length sent last, now 0, so a nonzero length after zeros must
            // go out plainly even if it equals the one before them.
            prev = -1;
            i += r;
        } else if (len[i] == prev) {
            std::uint32_t r = 1;
            while (r < 6 && i + r < n && len[i + r] == prev) ++r;
            // The first copy is already out, so nine 8s become a plain 8, {16, 3} for six more,
            // then two plain 8s.
            if (r >= 3) out[count++] = {16, static_cast<std::uint8_t>(r - 3)};
            else for (std::uint32_t t = 0; t < r; ++t) out[count++] = {len[i], 0};
            i += r;
        } else {
            out[count++] = {len[i], 0};
            prev = len[i];
            ++i;
        }
    }
    return count;
}

struct BitWriter {
    std::uint8_t* out;
    std::uint32_t pos = 0;  // bytes written
    std::uint64_t acc = 0;
    std::uint32_t n = 0;
    std::uint32_t total = 0;
    void put(std::uint32_t v, std::uint32_t bits) noexcept {
        // A bit of v at or above the given width would mix into the next value.
        acc |= std::uint64_t{v} << n;
        n += bits;
        total += bits;
        while (n >= 8) {
            out[pos++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            n -= 8;
        }
    }
    void finish() noexcept {
        if (n > 0) out[pos++] = static_cast<std::uint8_t>(acc);
    }
};

}  // namespace

void gen_header(const std::uint32_t* lit_codes, const std::uint32_t* dist_codes, std::uint8_t* out,
                std::uint32_t* bytes, std::uint32_t* bits) noexcept {
    // A header can only describe lengths up to 15; longer ones are sent as 15
    // rather than let them index past the 19 code-length symbols.
    std::uint8_t lens[kLitSymbols + kDistSymbols];
    for (std::uint32_t i = 0; i < kLitSymbols; ++i)
        lens[i] = static_cast<std::uint8_t>(lit_codes[i] >> 16 > 15 ? 15 : lit_codes[i] >> 16);
    for (std::uint32_t i = 0; i < kDistSymbols; ++i)
        lens[kLitSymbols + i] = static_cast<std::uint8_t>(dist_codes[i] >> 16 > 15 ? 15 : dist_codes[i] >> 16);

    // An entry covers at least one length, so one slot per length is enough.
    Entry entries[kLitSymbols + kDistSymbols];
    std::uint32_t count = run_length(lens, kLitSymbols, entries);
    count += run_length(lens + kLitSymbols, kDistSymbols, entries + count);

    std::uint32_t freq[19] = {};
    for (std::uint32_t i = 0; i < count; ++i) ++freq[entries[i].sym];
    std::uint32_t used_freq[19];
    std::uint8_t used_sym[19];
    std::uint32_t used = 0;
    for (std::uint32_t s = 0; s < 19; ++s)
        if (freq[s] != 0) {
            used_sym[used] = static_cast<std::uint8_t>(s);
            used_freq[used++] = freq[s];
        }
    std::uint16_t used_len[19];
    // The limit is 7 because each length is sent in 3 bits; used_sym maps the packed results back
    // to their symbols.
    limited_lengths(used_freq, used, 7, used_len);
    std::uint16_t cl_len[19] = {};
    for (std::uint32_t u = 0; u < used; ++u) cl_len[used_sym[u]] = used_len[u];
    std::uint32_t cl_code[19];
    canonical_entries(cl_len, 19, cl_code);

    // Zero lengths at the end of the transmission order are not sent.
    std::uint32_t hclen = 0;
    for (std::uint32_t t = 0; t < 19; ++t)
        if (cl_len[kCodeLengthOrder[t]] != 0) hclen = t + 1;

    BitWriter bw{out};
    bw.put(1, 1);
    bw.put(2, 2);
    // 286 - 257 and 30 - 1 both give 29.
    bw.put(29, 5);
    bw.put(29, 5);
    bw.put((hclen - 4) & 0xF, 4);
    for (std::uint32_t t = 0; t < hclen; ++t) bw.put(cl_len[kCodeLengthOrder[t]], 3);
    static constexpr std::uint8_t kExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (std::uint32_t i = 0; i < count; ++i) {
        const Entry e = entries[i];
        bw.put(cl_code[e.sym] & 0xFFFF, cl_code[e.sym] >> 16);
        if (kExtraBits[e.sym] != 0) bw.put(e.extra, kExtraBits[e.sym]);
    }
    // Writes the last partial byte, so it must run before pos is read; total leaves the padding
    // out.
    bw.finish();
    *bytes = bw.pos;
    *bits = bw.total;
}

}  // namespace qel::deflate::fastest
