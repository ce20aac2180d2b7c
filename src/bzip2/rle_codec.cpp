// Run-length stage: runs of 4..259 equal bytes become four bytes and a count
// byte. Both directions resume exactly across calls.
#include <immintrin.h>

#include <cstring>

#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

namespace {
constexpr std::int32_t kMaxRun = 259;

// The in-use entries that are 1 as a bit set for the membership test
// below: byte lo of `low` holds bit h for value 16h + lo (h < 8), `high`
// the same for h = 8..15.
struct InUseBits {
    __m128i low, high;
};

inline InUseBits load_in_use(const std::uint8_t* in_use) noexcept {
    const __m128i one = _mm_set1_epi8(1);
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    for (int h = 0; h < 8; ++h) {
        const __m128i bit = _mm_set1_epi8(static_cast<char>(1 << h));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_use + 16 * h));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_use + 16 * (h + 8)));
        low = _mm_or_si128(low, _mm_and_si128(_mm_cmpeq_epi8(a, one), bit));
        high = _mm_or_si128(high, _mm_and_si128(_mm_cmpeq_epi8(b, one), bit));
    }
    return {low, high};
}

// Whether the in-use entry of every byte of v is already 1, so that setting
// them would change nothing.
inline bool all_in_use(__m128i v, const InUseBits& bits) noexcept {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i row = _mm_blendv_epi8(_mm_shuffle_epi8(bits.low, lo), _mm_shuffle_epi8(bits.high, lo),
                                        _mm_slli_epi16(hi, 4));
    const __m128i bit = _mm_shuffle_epi8(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128), hi);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(row, bit), bit)) == 0xFFFF;
}

inline bool four_equal(const std::uint8_t* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w == (w & 0xFFu) * 0x01010101u;
}
}  // namespace

RleEncodeResult rle_encode(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t cap,
                           QelRleEncodeState& st) noexcept {
    std::int32_t taken = 0, written = 0;
    std::int32_t c = st.runLength;
    std::int32_t x = st.lastByte;
    std::uint8_t* in_use = st.inUse;
    InUseBits bits = load_in_use(in_use);
    for (;;) {
        // Chunks of 16 bytes in which no run reaches four go over as they
        // are. Bit i of `same` says byte i repeats the byte before it; with
        // the length of the run the chunk continues, a run reaches four at
        // i when bits i-2..i are all set.
        while (c < 4 && taken >= 1 && n - taken >= 16 && cap - written >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + taken));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + taken - 1));
            unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, before)));
            if (c == 0) same &= ~1u;  // a count byte ended the run
            const unsigned carried = same << 2 | (c >= 2 ? 2u : 0u) | (c >= 3 ? 1u : 0u);
            const unsigned four = carried & (carried >> 1) & (carried >> 2) & 0xFFFF;
            if (four) {
                // Bytes up to the one that makes four go over as they are;
                // the run goes on below.
                const int j = __builtin_ctz(four);
                for (int k = 0; k <= j; ++k) {
                    const std::uint8_t b = src[taken + k];
                    dst[written + k] = b;
                    in_use[b] = 1;
                }
                x = src[taken + j];
                c = 4;
                taken += j + 1;
                written += j + 1;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + written), v);
            // Nearly always every value is in use already; count bytes set
            // since the bits were taken show up here as misses.
            if (!all_in_use(v, bits)) {
                for (int k = 0; k < 16; ++k) in_use[src[taken + k]] = 1;
                bits = load_in_use(in_use);
            }
            c = __builtin_clz(~(same << 16)) + 1;
            x = src[taken + 15];
            taken += 16;
            written += 16;
        }
        while (c < 4 && taken < n && written < cap) {
            const std::uint8_t b = src[taken++];
            dst[written++] = b;
            in_use[b] = 1;
            c = (b == x) ? c + 1 : 1;
            x = b;
        }
        if (written == cap) {
            st.lastByte = x;
            st.runLength = c;
            return {taken, written, taken < n ? qelStatusDstSizeShort : qelStatusOk};
        }
        // The run may have begun in an earlier call; its length carries the cap.
        const std::int64_t run_start = static_cast<std::int64_t>(taken) - c;
        const std::int64_t stop64 = run_start + kMaxRun < n ? run_start + kMaxRun : n;
        const std::int32_t stop = static_cast<std::int32_t>(stop64);
        const __m128i run_byte = _mm_set1_epi8(static_cast<char>(x));
        while (stop - taken >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + taken));
            const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, run_byte))) & 0xFFFF;
            if (differ) {
                taken += __builtin_ctz(differ);
                break;
            }
            taken += 16;
        }
        while (taken < stop && src[taken] == x) ++taken;
        c = static_cast<std::int32_t>(taken - run_start);
        if (taken == n) {
            st.lastByte = x;
            st.runLength = c;
            return {taken, written, qelStatusOk};
        }
        const std::uint8_t count = static_cast<std::uint8_t>(c - 4);
        dst[written++] = count;
        in_use[count] = 1;
        c = 0;
    }
}

RleDecodeResult rle_decode(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst, std::int32_t room,
                           QelRleDecodeState& st) noexcept {
    std::int64_t produced = 0;
    std::int32_t p = 0;
    if (st.pending > 0) {
        if (st.pending > static_cast<std::uint32_t>(room)) {
            std::memset(dst, st.runByte, static_cast<std::size_t>(room));
            st.pending -= static_cast<std::uint32_t>(room);
            return {0, room, qelStatusDstSizeShort};
        }
        std::memset(dst, st.runByte, st.pending);
        produced = st.pending;
        st.pending = 0;
        st.runByte = -1;
    }
    if (n >= 4) {
        while (p < n - 3 && produced < room) {
            if (four_equal(src + p)) {
                // Four equal bytes whose count byte lies beyond the source stay
                // unconsumed: the caller must pass whole coded blocks.
                if (p + 4 >= n) break;
                const std::uint8_t x = src[p];
                std::int64_t run = static_cast<std::int64_t>(src[p + 4]) + 4;
                p += 5;
                // Consecutive runs of one byte merge; the bound keeps the
                // pending count within 32 bits on huge sources.
                while (p < n - 4 && four_equal(src + p) && src[p] == x && run < (std::int64_t{1} << 31)) {
                    run += static_cast<std::int64_t>(src[p + 4]) + 4;
                    p += 5;
                }
                if (produced + run > room) {
                    const std::int64_t part = room - produced;
                    std::memset(dst + produced, x, static_cast<std::size_t>(part));
                    st.runByte = x;
                    st.pending = static_cast<std::uint32_t>(run - part);
                    return {p, room, qelStatusDstSizeShort};
                }
                std::memset(dst + produced, x, static_cast<std::size_t>(run));
                produced += run;
            } else {
                dst[produced++] = src[p++];
                if (produced == room) return {p, room, qelStatusDstSizeShort};
            }
        }
        if (p < n - 3 && produced < room) {
            // Stopped at four trailing equal bytes without their count.
            return {p, static_cast<std::int32_t>(produced), qelStatusOk};
        }
    }
    std::int64_t k = n - p;
    if (k > room - produced) k = room - produced;
    std::memcpy(dst + produced, src + p, static_cast<std::size_t>(k));
    p += static_cast<std::int32_t>(k);
    produced += k;
    return {p, static_cast<std::int32_t>(produced), qelStatusOk};
}

std::int32_t dictionary_size(const std::uint8_t* in_use) noexcept {
    std::int32_t size = 0;
    for (int v = 0; v < 256; ++v) size += in_use[v];
    return size;
}

void reduce_dictionary(const std::uint8_t* in_use, std::uint8_t* buf, std::int32_t len) noexcept {
    std::uint8_t map[256];
    std::uint32_t below = 0;
    for (int v = 0; v < 256; ++v) {
        map[v] = static_cast<std::uint8_t>(below);
        below += in_use[v];
    }
    // Eight bytes per word: one load and one store for eight lookups.
    std::int32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, buf + i, 8);
        auto at = [&](int b) { return static_cast<std::uint64_t>(map[(w >> b) & 0xFF]) << b; };
        const std::uint64_t out = at(0) | at(8) | at(16) | at(24) | at(32) | at(40) | at(48) | at(56);
        std::memcpy(buf + i, &out, 8);
    }
    for (; i < len; ++i) buf[i] = map[buf[i]];
}

void expand_dictionary(const std::uint8_t* in_use, std::uint8_t* buf, std::int32_t len) noexcept {
    std::uint8_t value[256] = {};
    std::uint32_t k = 0;
    for (int v = 0; v < 256; ++v) {
        if (k < 256) value[k] = static_cast<std::uint8_t>(v);
        k += in_use[v];
    }
    for (std::int32_t i = 0; i < len; ++i) buf[i] = value[buf[i]];
}

}  // namespace qel::bzip2
