// Table design, code-table description and symbol coding of the bzip2
// Huffman stage.
#include <cstring>

#include "core/mem.h"
#include "huff_encode.h"

namespace qel::bzip2 {
namespace {

struct WeightedSymbol {
    std::uint32_t weight;
    std::uint16_t symbol;
};

// Symbols outside the alphabet are not part of any valid block; mapping them
// onto the last symbol keeps every table access inside the state.
inline int clamp_symbol(std::uint16_t s, int alphabet) noexcept { return s < alphabet ? s : alphabet - 1; }

inline void swap_pairs(WeightedSymbol* a, int i, int j) noexcept {
    const WeightedSymbol t = a[i];
    a[i] = a[j];
    a[j] = t;
}

// Ascending sort by weight. The order among equal weights is part of the
// output (it decides which symbols get which lengths), so the partitioning
// and the small-range selection below are fixed, not interchangeable.
void sort_by_weight(WeightedSymbol* a, int n) noexcept {
    struct Range { int lo, hi; };
    Range stack[64];
    int top = 0;
    int lo = 0, hi = n - 1;
    while (true) {
        const int size = hi - lo + 1;
        if (size < 2) {
            if (top == 0) return;
            --top;
            lo = stack[top].lo;
            hi = stack[top].hi;
            continue;
        }
        if (size < 10) {
            for (int end = hi; end > lo; --end) {
                int best = lo;
                for (int k = lo + 1; k <= end; ++k)
                    if (a[k].weight > a[best].weight) best = k;
                swap_pairs(a, best, end);
            }
            hi = lo;  // done; take the next range
            continue;
        }
        const int mid = lo + size / 2;
        if (a[mid].weight < a[lo].weight) swap_pairs(a, mid, lo);
        if (a[hi].weight < a[lo].weight) swap_pairs(a, hi, lo);
        if (a[hi].weight < a[mid].weight) swap_pairs(a, hi, mid);
        const std::uint32_t pivot = a[mid].weight;
        int i = lo + 1, j = hi;
        while (true) {
            while (i <= j && a[i].weight <= pivot) ++i;
            while (j >= i && a[j].weight > pivot) --j;
            if (i >= j) break;
            swap_pairs(a, i, j);
        }
        int left_hi = i - 1;
        while (left_hi >= lo && a[left_hi].weight == pivot) --left_hi;
        const Range left{lo, left_hi}, right{i, hi};
        const int left_size = left.hi - left.lo + 1, right_size = right.hi - right.lo + 1;
        const Range& smaller = left_size <= right_size ? left : right;
        const Range& larger = left_size <= right_size ? right : left;
        if (smaller.hi - smaller.lo + 1 >= 2) {
            stack[top++] = larger;
            lo = smaller.lo;
            hi = smaller.hi;
        } else {
            lo = larger.lo;
            hi = larger.hi;
        }
    }
}

}  // namespace

void assign_codes(const std::uint8_t* length, int alphabet, std::uint32_t* code) noexcept {
    std::uint32_t count_by_length[kMaxEncodeLength + 2] = {};
    for (int s = 0; s < alphabet; ++s) ++count_by_length[length[s]];
    std::uint32_t next[kMaxEncodeLength + 2] = {};
    for (int l = 1; l <= kMaxEncodeLength; ++l) next[l + 1] = (next[l] + count_by_length[l]) * 2;
    for (int s = 0; s < alphabet; ++s) code[s] = next[length[s]]++;
}

void build_code(const std::uint32_t* counts, int alphabet, std::uint8_t* length, std::uint32_t* code) noexcept {
    WeightedSymbol order[kMaxAlphabet];
    for (int s = 0; s < alphabet; ++s)
        order[s] = {counts[s] ? counts[s] : 1u, static_cast<std::uint16_t>(s)};
    sort_by_weight(order, alphabet);

    // Huffman merging over two queues: the leaves in sorted order and the
    // sums, which never decrease. Taking the lighter head, the leaf on equal
    // weights, picks the same pairs as one list in which each sum goes after
    // every entry of equal or smaller weight. Nodes 0..A-1 are leaves, A..
    // the sums in the order they are made.
    std::uint64_t sum_weight[kMaxAlphabet];
    std::uint16_t parent[2 * kMaxAlphabet];
    int next_leaf = 0, next_sum = 0, sums = 0;
    auto take = [&](std::uint64_t* w) -> int {
        if (next_leaf < alphabet && (next_sum == sums || order[next_leaf].weight <= sum_weight[next_sum])) {
            *w = order[next_leaf].weight;
            return order[next_leaf++].symbol;
        }
        *w = sum_weight[next_sum];
        return alphabet + next_sum++;
    };
    for (int k = 0; k + 1 < alphabet; ++k) {
        std::uint64_t wa, wb;
        const int a = take(&wa);
        const int b = take(&wb);
        parent[a] = parent[b] = static_cast<std::uint16_t>(alphabet + sums);
        sum_weight[sums++] = wa + wb;
    }
    const int next_id = alphabet + sums;
    std::uint16_t depth[2 * kMaxAlphabet];
    const int root = next_id - 1;
    depth[root] = 0;
    for (int id = root - 1; id >= 0; --id) depth[id] = static_cast<std::uint16_t>(depth[parent[id]] + 1);
    if (alphabet == 1) depth[0] = 1;  // a lone symbol still needs a one-bit code

    std::uint32_t bl_count[kMaxAlphabet + 1] = {};
    int longest = 0;
    for (int s = 0; s < alphabet; ++s) {
        ++bl_count[depth[s]];
        if (depth[s] > longest) longest = depth[s];
    }
    for (int s = 0; s < alphabet; ++s) length[s] = static_cast<std::uint8_t>(depth[s] > 255 ? 255 : depth[s]);

    if (longest > kMaxEncodeLength) {
        int jmin = kMaxEncodeLength;
        for (int l = longest; l > kMaxEncodeLength; --l) {
            for (std::uint32_t rep = bl_count[l] / 2; rep > 0; --rep) {
                int j = kMaxEncodeLength - 1;
                while (j > 0 && bl_count[j] == 0) --j;
                if (j < jmin) jmin = j;
                bl_count[j] -= 1;
                bl_count[j + 1] += 2;
                bl_count[l - 1] += 1;
                bl_count[l] -= 2;
            }
        }
        int pos = 0;
        for (int l = kMaxEncodeLength; l >= jmin; --l)
            for (std::uint32_t c = 0; c < bl_count[l]; ++c) length[order[pos++].symbol] = static_cast<std::uint8_t>(l);
    }

    assign_codes(length, alphabet, code);
}

namespace {

bool symbols_in_alphabet(const std::uint16_t* symbols, std::int32_t n, int alphabet) noexcept {
    __m128i top = _mm_setzero_si128();
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        top = _mm_max_epu16(top, _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i)));
    top = _mm_max_epu16(top, _mm_srli_si128(top, 8));
    top = _mm_max_epu16(top, _mm_srli_si128(top, 4));
    top = _mm_max_epu16(top, _mm_srli_si128(top, 2));
    int most = _mm_extract_epi16(top, 0);
    for (; i < n; ++i) most = symbols[i] > most ? symbols[i] : most;
    return most < alphabet;
}

// The four refinement passes: each group of 50 symbols goes to the table
// that codes it in the fewest bits (the first on equal costs), then every
// table is rebuilt from the symbols it got. kClamp maps symbols outside the
// alphabet onto its last symbol, for blocks that hold such symbols.
template <bool kClamp>
void refine_tables(const std::uint16_t* symbols, std::int32_t n, int alphabet, int tables,
                   std::uint16_t (*len)[8], std::uint8_t* selectors, HuffEncodeState* st) noexcept {
    auto sym = [&](std::int32_t i) -> int { return kClamp ? clamp_symbol(symbols[i], alphabet) : symbols[i]; };
    // Counts in four copies taken in turn: runs of one symbol would otherwise
    // chain every increment on the one before through memory.
    constexpr int kCopies = 4;
    std::uint32_t counts[kCopies][kMaxTables][kMaxAlphabet];
    std::uint32_t total[kMaxAlphabet];
    const std::uint32_t groups = static_cast<std::uint32_t>((n + kGroupSize - 1) / kGroupSize);
    // After the first pass the counts carry over: a group that keeps its
    // table changes nothing, one that moves is taken out of the old table's
    // counts and added to the new one's. Later passes move few groups.
    std::memset(counts, 0, sizeof counts);
    const __m128i unused =
        _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<short>(tables - 1)));
    for (int pass = 0; pass < 4; ++pass) {
        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::int32_t start = static_cast<std::int32_t>(g) * kGroupSize;
            const std::int32_t end = start + kGroupSize < n ? start + kGroupSize : n;
            // Four running sums hide the add latency; with non-negative
            // terms a saturating sum does not depend on the order.
            auto row = [&](std::int32_t i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(len[sym(i)])); };
            __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
            std::int32_t i = start;
            for (; i + 4 <= end; i += 4) {
                c0 = _mm_adds_epu16(c0, row(i));
                c1 = _mm_adds_epu16(c1, row(i + 1));
                c2 = _mm_adds_epu16(c2, row(i + 2));
                c3 = _mm_adds_epu16(c3, row(i + 3));
            }
            for (; i < end; ++i) c0 = _mm_adds_epu16(c0, row(i));
            const __m128i cost = _mm_adds_epu16(_mm_adds_epu16(c0, c1), _mm_adds_epu16(c2, c3));
            // The lowest cost, the first table among equals; lanes past the
            // tables read as the highest cost.
            const int best = _mm_extract_epi16(_mm_minpos_epu16(_mm_or_si128(cost, unused)), 1);
            const int old = pass > 0 ? selectors[g] : best;
            selectors[g] = static_cast<std::uint8_t>(best);
            if (pass > 0 && old == best) continue;
            // Copies may wrap below zero on a move; their sum stays exact.
            i = start;
            if (pass == 0) {
                for (; i + 4 <= end; i += 4) {
                    ++counts[0][best][sym(i)];
                    ++counts[1][best][sym(i + 1)];
                    ++counts[2][best][sym(i + 2)];
                    ++counts[3][best][sym(i + 3)];
                }
                for (; i < end; ++i) ++counts[0][best][sym(i)];
                continue;
            }
            for (; i + 4 <= end; i += 4) {
                --counts[0][old][sym(i)];
                --counts[1][old][sym(i + 1)];
                --counts[2][old][sym(i + 2)];
                --counts[3][old][sym(i + 3)];
                ++counts[0][best][sym(i)];
                ++counts[1][best][sym(i + 1)];
                ++counts[2][best][sym(i + 2)];
                ++counts[3][best][sym(i + 3)];
            }
            for (; i < end; ++i) {
                --counts[0][old][sym(i)];
                ++counts[0][best][sym(i)];
            }
        }
        for (int t = 0; t < tables; ++t) {
            for (int s = 0; s < alphabet; ++s)
                total[s] = counts[0][t][s] + counts[1][t][s] + counts[2][t][s] + counts[3][t][s];
            build_code(total, alphabet, st->length + t * kMaxAlphabet, st->code + t * kMaxAlphabet);
            for (int s = 0; s < alphabet; ++s) len[s][t] = st->length[t * kMaxAlphabet + s];
        }
    }
}

}  // namespace

std::uint32_t table_count_for(std::int32_t n) noexcept {
    return n < 200 ? 2 : n < 600 ? 3 : n < 1200 ? 4 : n < 2400 ? 5 : 6;
}

void design_tables(int alphabet, const std::uint32_t* freq, const std::uint16_t* symbols, std::int32_t n,
                   HuffEncodeState* st) noexcept {
    const int tables = static_cast<int>(table_count_for(n));
    const std::uint32_t groups = static_cast<std::uint32_t>((n + kGroupSize - 1) / kGroupSize);
    st->alphabet_size = static_cast<std::uint32_t>(alphabet);
    st->selector_count = groups;
    st->table_count = static_cast<std::uint32_t>(tables);
    st->reserved = 0;
    st->codes = st->code;
    st->lengths = st->length;
    st->selectors = reinterpret_cast<std::uint8_t*>(st) + kEncodeFixedSize;
    std::memset(st->code, 0, sizeof st->code);

    // Working lengths in 16 bits, symbol-major, so the cost of every table
    // for one group is a sum of 8-lane vectors.
    alignas(16) std::uint16_t len[kMaxAlphabet][8] = {};
    for (int s = 0; s < alphabet; ++s)
        for (int t = 0; t < tables; ++t) len[s][t] = 15;

    // Initial tables: consecutive parts of about equal frequency, the first
    // part to the last table.
    {
        std::int64_t remaining = n;
        int parts = tables;
        std::int64_t target = remaining / parts;
        std::int64_t sum = 0;
        int t = tables - 1;
        bool alternate = false;
        for (int s = 0; s < alphabet; ++s) {
            sum += freq[s];
            len[s][t] = 0;
            if (sum >= target) {
                if (parts == 1) break;
                if (sum != freq[s] && alternate) {
                    len[s][t] = 15;
                    sum -= freq[s];
                    --s;
                }
                remaining -= sum;
                parts -= 1;
                target = remaining / parts;
                t -= 1;
                alternate = !alternate;
                sum = 0;
            }
        }
    }

    std::uint8_t* selectors = st->selectors;
    if (symbols_in_alphabet(symbols, n, alphabet))
        refine_tables<false>(symbols, n, alphabet, tables, len, selectors, st);
    else
        refine_tables<true>(symbols, n, alphabet, tables, len, selectors, st);
}

void pack_context(MsbWriter& w, HuffEncodeState* st) noexcept {
    const std::uint32_t tables = st->table_count, groups = st->selector_count;
    const int alphabet = static_cast<int>(st->alphabet_size);
    w.put(tables, 3);
    w.put(groups, 15);
    std::uint8_t list[kMaxTables] = {0, 1, 2, 3, 4, 5};
    std::uint8_t* coded = st->selectors + groups;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint8_t v = st->selectors[g];
        int m = 0;
        while (list[m] != v) ++m;
        for (int k = m; k > 0; --k) list[k] = list[k - 1];
        list[0] = v;
        coded[g] = static_cast<std::uint8_t>(m);
        w.put((1u << (m + 1)) - 2, m + 1);
    }
    for (std::uint32_t t = 0; t < tables; ++t) {
        const std::uint8_t* length = st->length + t * kMaxAlphabet;
        int current = length[0];
        w.put(static_cast<std::uint32_t>(current), 5);
        for (int s = 0; s < alphabet; ++s) {
            while (current < length[s]) { w.put(2, 2); ++current; }
            while (current > length[s]) { w.put(3, 2); --current; }
            w.put(0, 1);
        }
    }
}

namespace {

// The symbols but the last kBulkTail through a 64-bit accumulator that is
// stored whole after every three codes and then advanced by its whole bytes,
// so no branch depends on the code lengths; the caller has checked the room.
// A store leaves up to seven bytes past the whole ones, which the tail's
// codes (at least kBulkTail bits, at most 24 of them left pending) overwrite.
// Returns the index of the first symbol not coded.
constexpr std::int32_t kBulkTail = 96;

template <bool kClamp>
std::int32_t encode_bulk(MsbWriter& w, const std::uint16_t* symbols, std::int32_t n,
                         const HuffEncodeState* st) noexcept {
    const int alphabet = static_cast<int>(st->alphabet_size);
    const int tables = static_cast<int>(st->table_count);
    // Code and length in one entry: code << 5 | length.
    std::uint32_t entry[kMaxTables][kMaxAlphabet];
    for (int t = 0; t < tables; ++t)
        for (int s = 0; s < alphabet; ++s) {
            const int k = t * kMaxAlphabet + s;
            entry[t][s] = st->code[k] << 5 | st->length[k];
        }
    w.flush_bytes();
    std::uint64_t acc = static_cast<std::uint64_t>(w.acc) << 32;
    int bits = w.count;
    std::uint8_t* out = w.dst + w.written;
    const std::uint32_t last_group = st->selector_count - 1;
    const std::int32_t stop = n - kBulkTail;
    std::int32_t i = 0;
    // At most 7 bits wait after a flush; three codes of up to 17 bits fit.
    auto put = [&](std::uint32_t e) {
        bits += static_cast<int>(e & 31);
        acc |= static_cast<std::uint64_t>(e >> 5) << (64 - bits);
    };
    auto flush = [&] {
        core::store_be64(out, acc);
        out += bits >> 3;
        acc <<= bits & 56;
        bits &= 7;
    };
    for (std::uint32_t g = 0; i < stop; ++g) {
        const std::uint32_t* code = entry[st->selectors[g < last_group ? g : last_group]];
        const std::int32_t end = g < last_group && i + kGroupSize < stop ? i + kGroupSize : stop;
        auto at = [&](std::int32_t k) { return code[kClamp ? clamp_symbol(symbols[k], alphabet) : symbols[k]]; };
        for (; i + 3 <= end; i += 3) {
            put(at(i));
            put(at(i + 1));
            put(at(i + 2));
            flush();
        }
        for (; i < end; ++i) {
            put(at(i));
            flush();
        }
    }
    w.written = static_cast<std::int32_t>(out - w.dst);
    w.acc = static_cast<std::uint32_t>(acc >> 32);
    w.count = bits;
    return i;
}

}  // namespace

void encode_symbols(MsbWriter& w, const std::uint16_t* symbols, std::int32_t n, const HuffEncodeState* st) noexcept {
    const int alphabet = static_cast<int>(st->alphabet_size);
    const std::uint32_t last_group = st->selector_count - 1;
    std::int32_t i = 0;
    // With room for every code the bulk coder leaves the writer exactly as
    // symbol-by-symbol coding would before the last symbol.
    const std::int64_t worst = (static_cast<std::int64_t>(w.count) + std::int64_t{kMaxEncodeLength} * n) / 8 + 8;
    if (n >= 512 && w.count >= 0 && w.count <= 32 && w.capacity - w.written >= worst)
        i = symbols_in_alphabet(symbols, n, alphabet) ? encode_bulk<false>(w, symbols, n, st)
                                                      : encode_bulk<true>(w, symbols, n, st);
    for (; i < n; ++i) {
        std::uint32_t g = static_cast<std::uint32_t>(i / kGroupSize);
        if (g > last_group) g = last_group;
        const std::uint32_t table = st->selectors[g];
        const std::uint32_t k = table * kMaxAlphabet + clamp_symbol(symbols[i], alphabet);
        w.put(st->code[k], st->length[k]);
    }
}

}  // namespace qel::bzip2
