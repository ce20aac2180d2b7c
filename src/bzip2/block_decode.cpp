#include "block_decode.h"

#include <cstring>

#include <immintrin.h>

namespace qel::bzip2 {
namespace {

// The inverse transform follows one link per output byte, each load
// depending on the one before; over a block larger than the nearer caches
// that costs one memory latency per byte. The walk is therefore cut into
// independent chains that run side by side: kChains entries spread over the
// array start a chain each, and every chain runs until it reaches the start
// of another (or its own). Each entry a chain passes is overwritten with the
// chain and the step, which no later chain needs, since links form a
// permutation and only starts are reached twice. Following the chains from
// the first one gives each its place in the output, and one sequential
// pass over the entries then stores every byte in its place: the byte of an
// entry is the value whose range of the sorted order holds it.
constexpr std::uint32_t kVisited = 0x80000000u;  // free while links stay below 2^23
constexpr std::uint32_t kStepMask = 0x7FFFFFu;
constexpr int kChainShift = 23;
constexpr std::uint32_t kParallelMin = 1u << 14;
constexpr std::uint32_t kParallelMax = 1u << 23;
constexpr int kChains = 256;  // what 8 bits of chain number hold

// Moves list[index] to the front, shifting the bytes before it up by one.
inline std::uint8_t move_to_front(std::uint8_t* list, std::uint32_t index) noexcept {
    const std::uint8_t v = list[index];
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    auto* chunks = reinterpret_cast<__m128i*>(list);
    std::uint32_t q = index >> 4;
    // Positions above index within its chunk keep their bytes.
    const __m128i keep = _mm_cmpgt_epi8(lanes, _mm_set1_epi8(static_cast<char>(index & 15)));
    __m128i hi = _mm_load_si128(chunks + q);
    while (q > 0) {
        const __m128i lo = _mm_load_si128(chunks + q - 1);
        __m128i moved = _mm_alignr_epi8(hi, lo, 15);
        if (q == (index >> 4)) moved = _mm_blendv_epi8(moved, hi, keep);
        _mm_store_si128(chunks + q, moved);
        hi = lo;
        --q;
    }
    __m128i moved = _mm_insert_epi8(_mm_slli_si128(hi, 1), v, 0);
    if ((index >> 4) == 0) moved = _mm_blendv_epi8(moved, hi, keep);
    _mm_store_si128(chunks, moved);
    return v;
}

void walk_serial(const std::uint32_t* work, std::uint32_t p, std::uint8_t* dst, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t e = work[p];
        dst[k] = static_cast<std::uint8_t>(e);
        p = e >> 8;
    }
}

void walk_parallel(std::uint32_t* work, std::uint32_t first, std::uint8_t* dst, std::uint32_t n,
                   const std::uint32_t* bucket) noexcept {
    struct Lane {
        std::uint32_t cur, steps, chain;
    };
    Lane lanes[kChains];
    // Chain 0 starts at the entry the output begins with; n >= kChains keeps
    // the starts distinct.
    for (std::uint32_t j = 0; j < kChains; ++j) {
        const auto at = static_cast<std::uint32_t>((first + static_cast<std::uint64_t>(j) * n / kChains) % n);
        const std::uint32_t e = work[at];
        work[at] = kVisited | j << kChainShift;
        lanes[j] = {e >> 8, 1, j};
        _mm_prefetch(reinterpret_cast<const char*>(work + lanes[j].cur), _MM_HINT_T0);
    }
    // Each lane loads the entry it prefetched one round earlier; a prefetch,
    // unlike a load, does not hold up the instructions after it, so the
    // misses of all lanes are under way at once.
    std::uint32_t length[kChains], next[kChains];
    int active = kChains;
    while (active > 0) {
        for (int i = 0; i < active;) {
            Lane& l = lanes[i];
            const std::uint32_t e = work[l.cur];
            if (e & kVisited) {
                length[l.chain] = l.steps;
                next[l.chain] = (e >> kChainShift) & (kChains - 1);
                l = lanes[--active];
                continue;
            }
            work[l.cur] = kVisited | l.chain << kChainShift | l.steps;
            ++l.steps;
            l.cur = e >> 8;
            _mm_prefetch(reinterpret_cast<const char*>(work + l.cur), _MM_HINT_T0);
            ++i;
        }
    }

    // From chain 0 the chains follow each other through the cycle that holds
    // the first entry; its c <= n bytes repeat when it is shorter than n.
    constexpr std::uint32_t kOutside = 0xFFFFFFFFu;
    std::uint32_t offset[kChains];
    for (auto& o : offset) o = kOutside;
    std::uint32_t cycle = 0;
    std::uint32_t j = 0;
    do {
        offset[j] = cycle;
        cycle += length[j];
        j = next[j];
    } while (offset[j] == kOutside);

    if (cycle == n) {
        // Every entry was passed by a chain of the cycle.
        for (std::uint32_t c = 0; c < 256; ++c) {
            const auto b = static_cast<std::uint8_t>(c);
            for (std::uint32_t k = bucket[c]; k < bucket[c + 1]; ++k) {
                const std::uint32_t e = work[k];
                dst[offset[(e >> kChainShift) & (kChains - 1)] + (e & kStepMask)] = b;
            }
        }
        return;
    }
    for (std::uint32_t c = 0; c < 256; ++c) {
        for (std::uint32_t k = bucket[c]; k < bucket[c + 1]; ++k) {
            const std::uint32_t e = work[k];
            if (!(e & kVisited)) continue;
            const std::uint32_t o = offset[(e >> kChainShift) & (kChains - 1)];
            if (o != kOutside) dst[o + (e & kStepMask)] = static_cast<std::uint8_t>(c);
        }
    }
    for (std::uint32_t k = cycle; k < n; ++k) dst[k] = dst[k - cycle];
}

void walk_links(std::uint32_t* work, std::uint32_t first, std::uint8_t* dst, std::uint32_t n,
                const std::uint32_t* bucket) noexcept {
    if (n >= kParallelMin && n <= kParallelMax) walk_parallel(work, first, dst, n, bucket);
    else walk_serial(work, first, dst, n);
}

}  // namespace

QelStatus decode_block(const std::uint16_t* symbols, std::int32_t count, std::uint8_t* dst, std::uint32_t* length,
                       std::uint32_t primary, std::uint32_t dict_size, const std::uint8_t* in_use,
                       std::uint32_t* work) noexcept {
    const std::uint32_t capacity = *length;
    // The list holds the byte values themselves, so the front is the output.
    alignas(16) std::uint8_t list[256] = {};
    std::uint32_t used = 0;
    for (int v = 0; v < 256; ++v)
        if (in_use[v]) list[used++] = static_cast<std::uint8_t>(v);
    if (used != dict_size) return qelStatusError;

    // The bytes go to the work buffer first, packed, so that the destination
    // stays untouched until the block is known to be good.
    std::uint8_t* const bytes = reinterpret_cast<std::uint8_t*>(work);
    const std::uint64_t room = 4ull * capacity;
    std::uint32_t freq[256] = {};
    std::uint32_t n = 0;
    std::int32_t i = 0;
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i first_lane = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i front = _mm_load_si128(reinterpret_cast<const __m128i*>(list));
    while (i < count) {
        const std::uint16_t s = symbols[i];
        if (s <= 1) {
            // A run of digits stands for r copies of the byte at the front.
            std::uint64_t run = 0;
            for (std::uint64_t weight = 1; i < count && symbols[i] <= 1; ++i, weight <<= 1) {
                run += weight * (symbols[i] + 1u);
                if (run > capacity) break;
            }
            // With no byte value in use there is no byte for a run to repeat.
            if (dict_size == 0 || run > capacity - n) return qelStatusError;
            const auto b = static_cast<std::uint8_t>(_mm_cvtsi128_si32(front));
            if (run <= 16 && n + 16 <= room) _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + n), _mm_set1_epi8(static_cast<char>(b)));
            else std::memset(bytes + n, b, run);
            n += static_cast<std::uint32_t>(run);
            freq[b] += static_cast<std::uint32_t>(run);
            continue;
        }
        const std::uint32_t index = s - 1u;
        if (index >= dict_size) return qelStatusError;
        if (n >= capacity) return qelStatusError;
        std::uint8_t b;
        if (index < 16) {
            // The front of the list stays in a register: most indexes are
            // small, and this way one move does not wait for the last one's
            // store to reach memory.
            const __m128i at = _mm_set1_epi8(static_cast<char>(index));
            const __m128i v = _mm_shuffle_epi8(front, at);
            const __m128i shifted = _mm_blendv_epi8(_mm_slli_si128(front, 1), front, _mm_cmpgt_epi8(lanes, at));
            front = _mm_or_si128(shifted, _mm_and_si128(v, first_lane));
            b = static_cast<std::uint8_t>(_mm_cvtsi128_si32(v));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(list), front);
            b = move_to_front(list, index);
            front = _mm_load_si128(reinterpret_cast<const __m128i*>(list));
        }
        bytes[n++] = b;
        ++freq[b];
        ++i;
    }
    if (primary >= n) return qelStatusError;
    std::memcpy(dst, bytes, n);

    // Entry j of the sorted order gets its byte and the position k of the
    // same byte occurrence in the block: walking from the primary index
    // then yields the bytes in their original order.
    std::uint32_t bucket[257], start[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        bucket[c] = start[c] = sum;
        sum += freq[c];
    }
    bucket[256] = sum;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t c = dst[k];
        work[start[c]++] = (k << 8) | c;
    }
    walk_links(work, primary, dst, n, bucket);
    *length = n;
    return qelStatusOk;
}

}  // namespace qel::bzip2
