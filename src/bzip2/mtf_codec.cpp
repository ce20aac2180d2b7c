// Move-to-front coding. The forward coder's state is the rank of each byte
// value; internally it works on the list (value at each position), which
// finds a value with vector compares and moves it with one short memmove.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "bzip2/stages_internal.h"

namespace qel::bzip2 {

namespace {

bool is_permutation(const std::uint8_t* t) noexcept {
    std::uint8_t seen[256] = {};
    for (int i = 0; i < 256; ++i) seen[t[i]] = 1;
    for (int i = 0; i < 256; ++i)
        if (!seen[i]) return false;
    return true;
}

// The rank update exactly as defined, for a table that is not a permutation
// (then the list form does not exist).
void mtf_forward_ranks(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* rank) noexcept {
    for (std::int32_t i = 0; i < len; ++i) {
        const std::uint8_t v = src[i];
        const std::uint8_t r = rank[v];
        dst[i] = r;
        for (int u = 0; u < 256; ++u)
            if (rank[u] < r) ++rank[u];
        rank[v] = 0;
    }
}

inline unsigned find_in_list(const std::uint8_t* list, std::uint8_t v) noexcept {
    const __m128i key = _mm_set1_epi8(static_cast<char>(v));
    for (unsigned k = 0;; k += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + k));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, key)));
        if (m) return k + static_cast<unsigned>(__builtin_ctz(m));
    }
}

// Blend masks: entry k selects bytes 1..k.
constexpr auto kShiftMasks = [] {
    std::array<std::array<std::uint8_t, 16>, 16> m{};
    for (int k = 0; k < 16; ++k)
        for (int b = 1; b <= k; ++b) m[k][b] = 0xFF;
    return m;
}();

// Moves list[k] (== v) to the front, shifting list[0..k-1] up by one. Most
// positions after the transform are small, so those stay in one register.
inline void move_to_front(std::uint8_t* list, unsigned k, std::uint8_t v) noexcept {
    if (k < 16) {
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(list));
        const __m128i shifted = _mm_slli_si128(w, 1);
        const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftMasks[k].data()));
        __m128i r = _mm_blendv_epi8(w, shifted, mask);
        r = _mm_insert_epi8(r, v, 0);
        _mm_store_si128(reinterpret_cast<__m128i*>(list), r);
        return;
    }
    std::memmove(list + 1, list, k);
    list[0] = v;
}

}  // namespace

void mtf_forward(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* rank) noexcept {
    if (!is_permutation(rank)) {
        mtf_forward_ranks(src, dst, len, rank);
        return;
    }
    alignas(16) std::uint8_t list[256];
    for (int v = 0; v < 256; ++v) list[rank[v]] = static_cast<std::uint8_t>(v);
    for (std::int32_t i = 0; i < len; ++i) {
        const std::uint8_t v = src[i];
        if (list[0] == v) {
            dst[i] = 0;
            continue;
        }
        const unsigned k = find_in_list(list, v);
        dst[i] = static_cast<std::uint8_t>(k);
        move_to_front(list, k, v);
    }
    for (int k = 0; k < 256; ++k) rank[list[k]] = static_cast<std::uint8_t>(k);
}

void mtf_inverse(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* list_state) noexcept {
    alignas(16) std::uint8_t list[256];
    std::memcpy(list, list_state, 256);
    for (std::int32_t i = 0; i < len; ++i) {
        const unsigned k = src[i];
        const std::uint8_t v = list[k];
        dst[i] = v;
        move_to_front(list, k, v);
    }
    std::memcpy(list_state, list, 256);
}

}  // namespace qel::bzip2
