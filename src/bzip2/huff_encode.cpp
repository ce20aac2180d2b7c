// Table design, code-table description and symbol coding of the bzip2
// Huffman stage.
#include <cstring>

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

    // Merge the two lightest entries and re-insert the sum after all entries
    // of equal weight. Nodes 0..A-1 are leaves, A.. internal.
    struct Node { std::uint32_t weight; std::uint16_t id; };
    Node list[kMaxAlphabet];
    std::uint16_t parent[2 * kMaxAlphabet];
    for (int k = 0; k < alphabet; ++k) list[k] = {order[k].weight, order[k].symbol};
    int next_id = alphabet;
    for (int k = 0; k + 1 < alphabet; ++k) {
        const Node merged{list[k].weight + list[k + 1].weight, static_cast<std::uint16_t>(next_id)};
        parent[list[k].id] = parent[list[k + 1].id] = static_cast<std::uint16_t>(next_id);
        ++next_id;
        int j = k + 2;
        while (j < alphabet && list[j].weight <= merged.weight) {
            list[j - 1] = list[j];
            ++j;
        }
        list[j - 1] = merged;
    }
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
    std::uint32_t counts[kMaxTables][kMaxAlphabet];
    for (int pass = 0; pass < 4; ++pass) {
        std::memset(counts, 0, sizeof counts);
        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::int32_t start = static_cast<std::int32_t>(g) * kGroupSize;
            const std::int32_t end = start + kGroupSize < n ? start + kGroupSize : n;
            // Four running sums hide the add latency; with non-negative
            // terms a saturating sum does not depend on the order.
            auto row = [&](std::int32_t i) {
                return _mm_load_si128(reinterpret_cast<const __m128i*>(len[clamp_symbol(symbols[i], alphabet)]));
            };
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
            alignas(16) std::uint16_t c[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(c), cost);
            int best = 0;
            for (int t = 1; t < tables; ++t)
                if (c[t] < c[best]) best = t;
            selectors[g] = static_cast<std::uint8_t>(best);
            for (std::int32_t i = start; i < end; ++i) ++counts[best][clamp_symbol(symbols[i], alphabet)];
        }
        for (int t = 0; t < tables; ++t) {
            build_code(counts[t], alphabet, st->length + t * kMaxAlphabet, st->code + t * kMaxAlphabet);
            for (int s = 0; s < alphabet; ++s) len[s][t] = st->length[t * kMaxAlphabet + s];
        }
    }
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

void encode_symbols(MsbWriter& w, const std::uint16_t* symbols, std::int32_t n, const HuffEncodeState* st) noexcept {
    const int alphabet = static_cast<int>(st->alphabet_size);
    const std::uint32_t last_group = st->selector_count - 1;
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint32_t g = static_cast<std::uint32_t>(i / kGroupSize);
        if (g > last_group) g = last_group;
        const std::uint32_t table = st->selectors[g];
        const std::uint32_t k = table * kMaxAlphabet + clamp_symbol(symbols[i], alphabet);
        w.put(st->code[k], st->length[k]);
    }
}

}  // namespace qel::bzip2
