#include "block_decode.h"

#include <cstring>

#include <immintrin.h>

namespace qel::bzip2 {
namespace {

// The inverse transform follows one link per output byte, each load
// depending on the one before; over a block larger than the nearer caches
// that costs one memory latency per byte. The walk is therefore cut into
// independent chains that run side by side. A first pass marks kChains
// entries spread over the array, runs a chain from each until it reaches
// the next mark, and keeps each chain's length and every stride-th entry.
// Following the chains from the first one orders them in the output; a
// second pass then walks the pieces between the kept entries side by side,
// each writing its own stretch of the output.
constexpr std::uint32_t kMark = 0x80000000u;  // free while links stay below 2^23
constexpr std::uint32_t kLinkMask = 0x7FFFFFu;
constexpr std::uint32_t kParallelMin = 1u << 14;
constexpr std::uint32_t kParallelMax = 1u << 23;
constexpr int kChains = 256;
constexpr int kPieces = 2048;
constexpr int kLanes = 16;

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

void walk_parallel(std::uint32_t* work, std::uint32_t first, std::uint8_t* dst, std::uint32_t n) noexcept {
    // Chain 0 starts at the entry the output begins with; n >= kChains keeps
    // the starts distinct.
    auto start_of = [&](std::uint32_t j) {
        return static_cast<std::uint32_t>((first + static_cast<std::uint64_t>(j) * n / kChains) % n);
    };
    for (std::uint32_t j = 0; j < kChains; ++j) work[start_of(j)] |= kMark;
    // ceil(length / stride) pieces per chain, so at most n / stride + kChains.
    const std::uint32_t stride = n / (kPieces - kChains) + 1;

    struct Lane {
        std::uint32_t cur, steps, until_piece, chain;
    };
    Lane lanes[kChains];
    for (std::uint32_t j = 0; j < kChains; ++j) lanes[j] = {start_of(j), 0, 0, j};
    std::uint32_t length[kChains], next_at[kChains];
    std::uint32_t piece_at[kPieces];
    std::uint16_t piece_chain[kPieces];
    int pieces = 0;
    int active = kChains;
    while (active > 0) {
        for (int i = 0; i < active;) {
            Lane& l = lanes[i];
            const std::uint32_t e = work[l.cur];
            // Links form a permutation, so a chain meets no entry another
            // chain has passed: a mark after the first step is a start.
            if ((e & kMark) && l.steps != 0) {
                length[l.chain] = l.steps;
                next_at[l.chain] = l.cur;
                l = lanes[--active];
                continue;
            }
            if (l.until_piece == 0) {
                piece_at[pieces] = l.cur;
                piece_chain[pieces] = static_cast<std::uint16_t>(l.chain);
                ++pieces;
                l.until_piece = stride;
            }
            --l.until_piece;
            ++l.steps;
            l.cur = (e >> 8) & kLinkMask;
            ++i;
        }
    }

    // From chain 0 the chains follow each other through the cycle that holds
    // the first entry; its c <= n bytes repeat when it is shorter than n.
    auto chain_of = [&](std::uint32_t at) {
        const std::uint32_t d = (at + n - first) % n;
        std::uint32_t j = static_cast<std::uint32_t>(static_cast<std::uint64_t>(d) * kChains / n);
        if (j >= kChains) j = kChains - 1;
        while (j + 1 < kChains && start_of(j + 1) == at) ++j;
        while (start_of(j) != at) j = (j + kChains - 1) % kChains;
        return j;
    };
    std::uint32_t offset[kChains];
    std::uint16_t order[kChains];
    int in_cycle = 0;
    std::uint32_t cycle = 0;
    std::uint32_t j = 0;
    do {
        order[in_cycle++] = static_cast<std::uint16_t>(j);
        offset[j] = cycle;
        cycle += length[j];
        j = chain_of(next_at[j]);
    } while (j != 0 && in_cycle < kChains);

    // Pieces grouped by chain, in step order within each chain.
    std::uint32_t first_piece[kChains + 1] = {};
    for (int k = 0; k < pieces; ++k) ++first_piece[piece_chain[k] + 1];
    for (int c = 0; c < kChains; ++c) first_piece[c + 1] += first_piece[c];
    std::uint32_t sorted_at[kPieces];
    {
        std::uint32_t fill[kChains];
        for (int c = 0; c < kChains; ++c) fill[c] = first_piece[c];
        for (int k = 0; k < pieces; ++k) sorted_at[fill[piece_chain[k]]++] = piece_at[k];
    }
    std::uint32_t job_at[kPieces], job_out[kPieces], job_len[kPieces];
    int jobs = 0;
    for (int k = 0; k < in_cycle; ++k) {
        const std::uint32_t c = order[k];
        std::uint32_t done = 0;
        for (std::uint32_t q = first_piece[c]; q < first_piece[c + 1]; ++q, done += stride) {
            job_at[jobs] = sorted_at[q];
            job_out[jobs] = offset[c] + done;
            job_len[jobs] = length[c] - done < stride ? length[c] - done : stride;
            ++jobs;
        }
    }

    struct Walker {
        std::uint32_t p, left;
        std::uint8_t* out;
    };
    Walker walkers[kLanes];
    int next_job = 0;
    int running = 0;
    while (running < kLanes && next_job < jobs) {
        walkers[running++] = {job_at[next_job], job_len[next_job], dst + job_out[next_job]};
        ++next_job;
    }
    while (running > 0) {
        for (int i = 0; i < running;) {
            Walker& w = walkers[i];
            const std::uint32_t e = work[w.p];
            *w.out++ = static_cast<std::uint8_t>(e);
            w.p = (e >> 8) & kLinkMask;
            if (--w.left == 0) {
                if (next_job < jobs) {
                    w = {job_at[next_job], job_len[next_job], dst + job_out[next_job]};
                    ++next_job;
                } else {
                    w = walkers[--running];
                    continue;
                }
            }
            ++i;
        }
    }
    for (std::uint32_t k = cycle; k < n; ++k) dst[k] = dst[k - cycle];
}

void walk_links(std::uint32_t* work, std::uint32_t first, std::uint8_t* dst, std::uint32_t n) noexcept {
    if (n >= kParallelMin && n <= kParallelMax) walk_parallel(work, first, dst, n);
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
            const std::uint8_t b = list[0];
            if (run <= 16 && n + 16 <= room) _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + n), _mm_set1_epi8(static_cast<char>(b)));
            else std::memset(bytes + n, b, run);
            n += static_cast<std::uint32_t>(run);
            freq[b] += static_cast<std::uint32_t>(run);
            continue;
        }
        const std::uint32_t index = s - 1u;
        if (index >= dict_size) return qelStatusError;
        if (n >= capacity) return qelStatusError;
        const std::uint8_t b = move_to_front(list, index);
        bytes[n++] = b;
        ++freq[b];
        ++i;
    }
    if (primary >= n) return qelStatusError;
    std::memcpy(dst, bytes, n);

    // Entry j of the sorted order gets its byte and the position k of the
    // same byte occurrence in the block: walking from the primary index
    // then yields the bytes in their original order.
    std::uint32_t start[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        start[c] = sum;
        sum += freq[c];
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t c = dst[k];
        work[start[c]++] = (k << 8) | c;
    }
    walk_links(work, primary, dst, n);
    *length = n;
    return qelStatusOk;
}

}  // namespace qel::bzip2
