// Move-to-front coding. The forward coder's state is the rank of each byte
// value; internally it works on the list (value at each position) or on
// the ranks, whichever suits the data.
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

namespace {

// How many ranks of a stretch were 1..15 and how many 16 or more.
struct RankMix {
    std::uint32_t near, far;
};

// Calls step(i) for the first byte and every byte that differs from the
// one before it, and writes rank 0 for the others: a repeated byte is
// already in front. The changes come from a compare mask, 64 bytes at a
// time, so runs cost no branch per byte and the loop over a mask's changes
// ends (a mispredicted branch) once per 64 bytes.
template <class Step>
inline void for_each_change(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, Step step) noexcept {
    if (len < 1) return;
    step(0);
    std::int32_t i = 1;
    auto same16 = [&](std::int32_t k) -> std::uint64_t {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_setzero_si128());
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, before)));
    };
    for (; i + 64 <= len; i += 64) {
        std::uint64_t changes =
            ~(same16(i) | same16(i + 16) << 16 | same16(i + 32) << 32 | same16(i + 48) << 48);
        for (; changes; changes &= changes - 1) step(i + __builtin_ctzll(changes));
    }
    for (; i + 16 <= len; i += 16) {
        unsigned changes = ~static_cast<unsigned>(same16(i)) & 0xFFFF;
        for (; changes; changes &= changes - 1) step(i + __builtin_ctz(changes));
    }
    for (; i < len; ++i) {
        if (src[i] == src[i - 1]) dst[i] = 0;
        else step(i);
    }
}

// Move-to-front on the list (value at each position): cheap while most
// ranks are small, which is the usual case after the transform.
RankMix forward_on_list(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* list) noexcept {
    auto chunk = [&](unsigned j) { return _mm_load_si128(reinterpret_cast<const __m128i*>(list) + j); };
    auto put = [&](unsigned j, __m128i x) { _mm_store_si128(reinterpret_cast<__m128i*>(list) + j, x); };
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i ones = _mm_set1_epi8(-1), first = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    RankMix mix{0, 0};
    // The first 16 entries live in a register. Its update needs no scalar
    // step: from the compare, (e | (e - 1)) per 64-bit half marks the bytes
    // up to the match, the high half only when the low one holds none; with
    // no match at all every byte moves and the last goes to the next chunk.
    __m128i head = chunk(0);
    for_each_change(src, dst, len, [&](std::int32_t i) {
        const std::uint8_t v = src[i];
        const __m128i key = _mm_set1_epi8(static_cast<char>(v));
        const __m128i eq = _mm_cmpeq_epi8(head, key);
        const __m128i halves = _mm_or_si128(eq, _mm_add_epi64(eq, ones));
        const __m128i upto = _mm_and_si128(halves, _mm_unpacklo_epi64(ones, _mm_cmpeq_epi64(eq, _mm_setzero_si128())));
        const __m128i moved = _mm_or_si128(_mm_slli_si128(head, 1), _mm_and_si128(key, first));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(eq));
        if (m) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
            dst[i] = static_cast<std::uint8_t>(k);
            mix.near += k != 0;
        } else {
            ++mix.far;
            unsigned j = 1, f;
            __m128i cur = chunk(1);
            while (!(f = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, key))))) cur = chunk(++j);
            const unsigned p = static_cast<unsigned>(__builtin_ctz(f));
            dst[i] = static_cast<std::uint8_t>(16 * j + p);
            // Every chunk up to the found one moves up a byte, taking the
            // last byte of the chunk below; in the found chunk only bytes
            // 0..p move. Whole aligned chunks keep loads fed by the stores
            // before them.
            __m128i below = j > 1 ? chunk(j - 1) : head;
            const __m128i mask = _mm_cmplt_epi8(iota, _mm_set1_epi8(static_cast<char>(p + 1)));
            put(j, _mm_blendv_epi8(cur, _mm_alignr_epi8(cur, below, 15), mask));
            for (unsigned q = j - 1; q > 0; --q) {
                const __m128i lower = q > 1 ? chunk(q - 1) : head;
                put(q, _mm_alignr_epi8(below, lower, 15));
                below = lower;
            }
        }
        head = _mm_blendv_epi8(head, moved, upto);
    });
    put(0, head);
    return mix;
}

// Move-to-front on the rank of each value, biased by 0x80 so that a signed
// compare orders them: the same work for every rank, which wins once many
// ranks are large (data the transform could not group).
RankMix forward_on_ranks(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len,
                         std::uint8_t* biased) noexcept {
    auto chunk = [&](unsigned j) { return _mm_load_si128(reinterpret_cast<const __m128i*>(biased) + j); };
    auto put = [&](unsigned j, __m128i x) { _mm_store_si128(reinterpret_cast<__m128i*>(biased) + j, x); };
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i zero_rank = _mm_set1_epi8(static_cast<char>(0x80));
    RankMix mix{0, 0};
    for_each_change(src, dst, len, [&](std::int32_t i) {
        const std::uint8_t v = src[i];
        const std::uint8_t b = biased[v];
        dst[i] = static_cast<std::uint8_t>(b ^ 0x80);
        mix.far += b >= 0x90;
        // Every value ranked above v moves down one, then v goes in front.
        const __m128i r = _mm_set1_epi8(static_cast<char>(b));
        for (unsigned j = 0; j < 16; ++j) {
            const __m128i x = chunk(j);
            put(j, _mm_sub_epi8(x, _mm_cmpgt_epi8(r, x)));
        }
        const __m128i at = _mm_cmpeq_epi8(iota, _mm_set1_epi8(static_cast<char>(v & 15)));
        put(v >> 4, _mm_blendv_epi8(chunk(v >> 4), zero_rank, at));
    });
    std::uint32_t moved = 0;
    for (std::int32_t i = 0; i < len; ++i) moved += dst[i] != 0;
    mix.near = moved - mix.far;
    return mix;
}

}  // namespace

void mtf_forward(const std::uint8_t* src, std::uint8_t* dst, std::int32_t len, std::uint8_t* rank) noexcept {
    if (!is_permutation(rank)) {
        mtf_forward_ranks(src, dst, len, rank);
        return;
    }
    // Stretches go to whichever form suited the stretch before: the list
    // while large ranks are rare, the rank table once they are common.
    constexpr std::int32_t kStretch = 2048;
    alignas(16) std::uint8_t list[256];
    alignas(16) std::uint8_t biased[256];
    for (int v = 0; v < 256; ++v) list[rank[v]] = static_cast<std::uint8_t>(v);
    bool on_ranks = false;
    for (std::int32_t pos = 0; pos < len; pos += kStretch) {
        const std::int32_t n = len - pos < kStretch ? len - pos : kStretch;
        const RankMix mix = on_ranks ? forward_on_ranks(src + pos, dst + pos, n, biased)
                                     : forward_on_list(src + pos, dst + pos, n, list);
        const bool want_ranks = mix.far * 2 > mix.near;
        if (want_ranks != on_ranks) {
            if (want_ranks)
                for (int k = 0; k < 256; ++k) biased[list[k]] = static_cast<std::uint8_t>(k ^ 0x80);
            else
                for (int v = 0; v < 256; ++v) list[biased[v] ^ 0x80] = static_cast<std::uint8_t>(v);
            on_ranks = want_ranks;
        }
    }
    if (on_ranks)
        for (int v = 0; v < 256; ++v) rank[v] = static_cast<std::uint8_t>(biased[v] ^ 0x80);
    else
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
