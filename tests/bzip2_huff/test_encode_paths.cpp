// The encoder's faster paths against plain models: the two-queue tree
// merge, the table design (carried counts, symbols outside the alphabet),
// the bulk symbol coder, move-to-front switching between its list and rank
// forms, the chunked zero-run coder and the run-length coder's chunk copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "bzip2/huff_encode.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using namespace qel::bzip2;
using qeltest::Bytes;
using qeltest::Rng;

// Code lengths by one sorted list: merge the first two entries and insert
// the sum after every entry of equal or smaller weight. Counts must be
// distinct so that the sorted order is unambiguous; trees deeper than the
// 17-bit limit are left to the limit's own test.
std::vector<std::uint8_t> list_merge_lengths(const std::vector<std::uint32_t>& counts) {
    const int a = static_cast<int>(counts.size());
    std::vector<int> order(a);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return counts[x] < counts[y]; });
    struct Node { std::uint64_t w; int id; };
    std::vector<Node> list;
    for (int s : order) list.push_back({counts[s], s});
    std::vector<int> parent(2 * a);
    int next = a;
    while (list.size() > 1) {
        const Node m{list[0].w + list[1].w, next};
        parent[list[0].id] = parent[list[1].id] = next++;
        list.erase(list.begin(), list.begin() + 2);
        auto at = list.begin();
        while (at != list.end() && at->w <= m.w) ++at;
        list.insert(at, m);
    }
    std::vector<int> depth(2 * a, 0);
    for (int id = next - 2; id >= 0; --id) depth[id] = depth[parent[id]] + 1;
    return std::vector<std::uint8_t>(depth.begin(), depth.begin() + a);
}

TEST(Bz2HuffEncode, TreeMatchesTheSortedListMerge) {
    Rng rng(41);
    int compared = 0;
    for (int alphabet : {2, 3, 7, 50, 257, 258}) {
        for (int trial = 0; trial < 40; ++trial) {
            // Distinct counts from a narrow range make sums equal leaves
            // often; a steep range makes deep trees.
            std::vector<std::uint32_t> pool;
            const bool steep = trial % 4 == 3;
            for (std::uint32_t v = 1; pool.size() < static_cast<std::size_t>(alphabet); ++v)
                if (steep || rng.below(3) == 0) pool.push_back(steep ? (v < 12 ? 1u << v : 4096 + 7 * v) : v);
            for (std::size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[rng.below(static_cast<std::uint32_t>(i))]);
            std::uint8_t length[258];
            std::uint32_t code[258];
            build_code(pool.data(), alphabet, length, code);
            const auto want = list_merge_lengths(pool);
            if (*std::max_element(want.begin(), want.end()) > 17) continue;
            ASSERT_EQ(std::vector<std::uint8_t>(length, length + alphabet), want) << alphabet << " trial " << trial;
            ++compared;
        }
    }
    EXPECT_GT(compared, 200);
}

// The table design as plainly stated: the initial split, then four passes
// that cost every group against every table, count each group into the
// cheapest and rebuild the tables from fresh counts.
void model_design(int alphabet, const std::vector<std::uint32_t>& freq, const std::vector<std::uint16_t>& syms,
                  std::uint8_t (*lengths)[258], std::vector<std::uint8_t>& selectors) {
    const auto n = static_cast<std::int64_t>(syms.size());
    const int tables = n < 200 ? 2 : n < 600 ? 3 : n < 1200 ? 4 : n < 2400 ? 5 : 6;
    int len[6][258];
    for (auto& row : len) std::fill(std::begin(row), std::end(row), 15);
    std::int64_t remaining = n, target = n / tables, sum = 0;
    int parts = tables, t = tables - 1;
    bool alternate = false;
    for (int s = 0; s < alphabet; ++s) {
        sum += freq[s];
        len[t][s] = 0;
        if (sum >= target) {
            if (parts == 1) break;
            if (sum != freq[s] && alternate) {
                len[t][s] = 15;
                sum -= freq[s];
                --s;
            }
            remaining -= sum;
            --parts;
            target = remaining / parts;
            --t;
            alternate = !alternate;
            sum = 0;
        }
    }
    const std::size_t groups = (syms.size() + 49) / 50;
    selectors.assign(groups, 0);
    for (int pass = 0; pass < 4; ++pass) {
        std::uint32_t counts[6][258] = {};
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t end = std::min(syms.size(), 50 * g + 50);
            int cost[6] = {}, best = 0;
            for (int k = 0; k < tables; ++k)
                for (std::size_t i = 50 * g; i < end; ++i) cost[k] += len[k][syms[i]];
            for (int k = 1; k < tables; ++k)
                if (cost[k] < cost[best]) best = k;
            selectors[g] = static_cast<std::uint8_t>(best);
            for (std::size_t i = 50 * g; i < end; ++i) ++counts[best][syms[i]];
        }
        for (int k = 0; k < tables; ++k) {
            std::uint32_t code[258];
            build_code(counts[k], alphabet, lengths[k], code);
            for (int s = 0; s < alphabet; ++s) len[k][s] = lengths[k][s];
        }
    }
}

TEST(Bz2HuffEncode, TableDesignMatchesThePlainPasses) {
    Rng rng(67);
    for (int alphabet : {3, 21, 258}) {
        for (int n : {199, 200, 1199, 5000, 45000}) {
            // The mix of symbols drifts along the block, so groups change
            // tables between passes.
            std::vector<std::uint16_t> syms(n);
            std::vector<std::uint32_t> freq(alphabet, 0);
            for (int i = 0; i < n; ++i) {
                const int phase = (i / 700) % 3;
                const std::uint32_t r = rng.below(100);
                syms[i] = static_cast<std::uint16_t>(r < 50 ? (phase + rng.below(2)) % alphabet
                                                            : r < 80 ? rng.below(std::min(alphabet, 8 << phase))
                                                                     : rng.below(alphabet));
                ++freq[syms[i]];
            }
            std::uint8_t want[6][258] = {};
            std::vector<std::uint8_t> want_sel;
            model_design(alphabet, freq, syms, want, want_sel);
            std::int32_t size = 0;
            ASSERT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(n, &size), qelStatusOk);
            std::vector<std::uint8_t> mem(static_cast<std::size_t>(size));
            ASSERT_EQ(qelsEncodeHuffInit_BZ2_16u8u(alphabet, freq.data(), syms.data(), n,
                                                   reinterpret_cast<QelBz2HuffEncodeState*>(mem.data())),
                      qelStatusOk);
            const auto* st = reinterpret_cast<const HuffEncodeState*>(mem.data());
            ASSERT_EQ(std::vector<std::uint8_t>(st->selectors, st->selectors + want_sel.size()), want_sel)
                << alphabet << " " << n;
            for (std::uint32_t k = 0; k < st->table_count; ++k)
                ASSERT_EQ(0, std::memcmp(st->length + 258 * k, want[k], static_cast<std::size_t>(alphabet)))
                    << alphabet << " " << n << " table " << k;
        }
    }
}

struct Design {
    std::vector<std::uint8_t> mem;
    std::vector<std::uint8_t> out;
    std::int32_t written = 0;
    std::uint32_t acc = 0;
    std::int32_t count = 0;
    HuffEncodeState* st() { return reinterpret_cast<HuffEncodeState*>(mem.data()); }
};

Design design_and_code(const std::vector<std::uint16_t>& syms, int alphabet, const std::uint32_t* freq) {
    Design d;
    const auto n = static_cast<std::int32_t>(syms.size());
    std::int32_t size = 0;
    EXPECT_EQ(qelsEncodeHuffGetSize_BZ2_16u8u(n, &size), qelStatusOk);
    d.mem.assign(static_cast<std::size_t>(size), 0);
    auto* st = reinterpret_cast<QelBz2HuffEncodeState*>(d.mem.data());
    EXPECT_EQ(qelsEncodeHuffInit_BZ2_16u8u(alphabet, freq, syms.data(), n, st), qelStatusOk);
    d.out.assign(syms.size() * 3 + 8000, 0);
    std::int32_t w = static_cast<std::int32_t>(d.out.size());
    EXPECT_EQ(qelsPackHuffContext_BZ2_16u8u(&d.acc, &d.count, d.out.data(), &w, st), qelStatusOk);
    d.written = w;
    const std::uint16_t* p = syms.data();
    std::int32_t left = n;
    w = static_cast<std::int32_t>(d.out.size()) - d.written;
    EXPECT_EQ(qelsEncodeHuff_BZ2_16u8u(&d.acc, &d.count, &p, &left, d.out.data() + d.written, &w, st), qelStatusOk);
    d.written += w;
    return d;
}

TEST(Bz2HuffEncode, SymbolsOutsideTheAlphabetCodeAsTheLastSymbol) {
    Rng rng(43);
    for (int alphabet : {3, 40, 258}) {
        for (int n : {60, 1000, 30000}) {
            std::vector<std::uint16_t> wild(n), tame(n);
            std::vector<std::uint32_t> freq(alphabet, 0);
            for (int i = 0; i < n; ++i) {
                const bool outside = rng.below(50) == 0;
                wild[i] = static_cast<std::uint16_t>(outside ? alphabet + rng.below(1000) : rng.below(alphabet));
                tame[i] = static_cast<std::uint16_t>(std::min<int>(wild[i], alphabet - 1));
                ++freq[tame[i]];
            }
            Design a = design_and_code(wild, alphabet, freq.data()), b = design_and_code(tame, alphabet, freq.data());
            const std::uint32_t groups = b.st()->selector_count;
            EXPECT_EQ(0, std::memcmp(a.st()->length, b.st()->length, sizeof b.st()->length)) << alphabet << " " << n;
            EXPECT_EQ(0, std::memcmp(a.st()->selectors, b.st()->selectors, groups)) << alphabet << " " << n;
            ASSERT_EQ(a.written, b.written);
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.count, b.count);
            EXPECT_EQ(a.acc, b.acc);
        }
    }
}

// The bulk coder runs only with room for every code; one byte less sends
// the call down the symbol-by-symbol path. Both must leave the same bytes,
// accumulator and count, whatever the writer held on entry.
TEST(Bz2HuffEncode, BulkCoderLeavesTheWriterAsSymbolBySymbol) {
    Rng rng(47);
    // Alphabets of 3 and 258 symbols keep codes within 16 bits (coded in
    // pairs); halving frequencies over 40 symbols reach the 17-bit limit.
    for (int alphabet : {3, 258, 40}) {
        for (int n : {511, 512, 513, 4000, alphabet == 40 ? 200001 : 60001}) {
            std::vector<std::uint16_t> syms(n);
            std::vector<std::uint32_t> freq(alphabet, 0);
            for (auto& s : syms) {
                if (alphabet == 40) {
                    int k = 0;
                    while (k < 44 && rng.below(2)) ++k;
                    s = static_cast<std::uint16_t>(k);
                } else {
                    s = static_cast<std::uint16_t>(rng.below(4) ? rng.below(3) : rng.below(alphabet + 5));
                }
                ++freq[std::min<int>(s, alphabet - 1)];
            }
            Design d = design_and_code(syms, alphabet, freq.data());
            const auto* lengths = d.st()->length;
            const int longest = *std::max_element(lengths, lengths + 6 * 258);
            if (alphabet != 40) {
                EXPECT_LE(longest, 16);
            } else if (n > 100000) {
                EXPECT_EQ(longest, 17);
            }
            auto* st = reinterpret_cast<QelBz2HuffEncodeState*>(d.mem.data());
            for (std::int32_t count : {0, 1, 7, 8, 9, 16, 31, 32}) {
                const auto acc0 = static_cast<std::uint32_t>(rng.next());
                const std::int32_t worst = (count + 17 * n) / 8 + 8;
                std::vector<std::uint8_t> out[2];
                std::uint32_t acc[2];
                std::int32_t cnt[2], w[2];
                for (int k = 0; k < 2; ++k) {
                    out[k].assign(static_cast<std::size_t>(worst) + 16, 0xAB);
                    acc[k] = acc0;
                    cnt[k] = count;
                    w[k] = worst - k;
                    const std::uint16_t* p = syms.data();
                    std::int32_t left = n;
                    ASSERT_EQ(qelsEncodeHuff_BZ2_16u8u(&acc[k], &cnt[k], &p, &left, out[k].data(), &w[k], st),
                              qelStatusOk);
                }
                ASSERT_EQ(w[0], w[1]) << n << " " << count;
                EXPECT_EQ(out[0], out[1]) << n << " " << count;
                EXPECT_EQ(acc[0], acc[1]) << n << " " << count;
                EXPECT_EQ(cnt[0], cnt[1]) << n << " " << count;
            }
        }
    }
}

// Stretches of grouped data (small ranks) alternate with noise (large
// ranks), so the coder changes form many times, at and off its stretch
// boundaries, and calls of every size carry the state across.
TEST(Mtf, SwitchingBetweenListAndRankFormsMatchesTheDefinition) {
    Rng rng(53);
    Bytes s;
    for (int part = 0; s.size() < 120000; ++part) {
        const std::size_t len = 300 + rng.below(6000);
        for (std::size_t i = 0; i < len; ++i)
            s.push_back(static_cast<std::uint8_t>(part % 2 ? rng.below(256) : (rng.below(3) ? 40 + rng.below(6) : 200)));
    }
    // The inverse is a bijection from rank strings to byte strings, so the
    // ranks that decode back to the input are the only right ones; the
    // final rank table must agree with the inverse's final list.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2047}, std::size_t{2048}, std::size_t{2049}, std::size_t{10000},
                              s.size()}) {
        QelMtfState fwd, inv;
        ASSERT_EQ(qelsMTFInit_8u(&fwd), qelStatusOk);
        ASSERT_EQ(qelsMTFInit_8u(&inv), qelStatusOk);
        Bytes ranks(s.size()), back(s.size());
        for (std::size_t pos = 0; pos < s.size(); pos += piece) {
            const auto len = static_cast<std::int32_t>(std::min(piece, s.size() - pos));
            ASSERT_EQ(qelsMTFFwd_8u(s.data() + pos, ranks.data() + pos, len, &fwd), qelStatusOk);
        }
        ASSERT_EQ(qelsMTFInv_8u(ranks.data(), back.data(), static_cast<std::int32_t>(s.size()), &inv), qelStatusOk);
        ASSERT_EQ(back, s) << piece;
        for (int k = 0; k < 256; ++k) ASSERT_EQ(fwd.table[inv.table[k]], k) << piece;
    }
}

// Zero-run coding as defined: each run of zeros as its length in bijective
// base 2, digits lowest first; byte v as v + 1.
std::vector<std::uint16_t> reference_zero_run(const Bytes& s, std::uint32_t* freq) {
    std::vector<std::uint16_t> out;
    std::uint64_t run = 0;
    auto flush = [&] {
        for (std::uint64_t v = run + 1; run && v > 1; v >>= 1) {
            out.push_back(static_cast<std::uint16_t>(v & 1));
            ++freq[v & 1];
        }
        run = 0;
    };
    for (std::uint8_t b : s) {
        if (b == 0) {
            ++run;
            continue;
        }
        flush();
        out.push_back(static_cast<std::uint16_t>(b + 1));
        ++freq[b + 1];
    }
    flush();
    return out;
}

// Large calls with room for a symbol per byte take the chunked coder:
// runs of every length around its table and chunk sizes, at every offset,
// stretches without zeros, and endings with few symbols after the last
// whole chunk. Nothing past the symbols written may change.
TEST(ZeroRun, BulkCoderMatchesTheDefinition) {
    Rng rng(59);
    std::vector<Bytes> inputs;
    for (std::size_t n : {4095u, 4096u, 4097u, 70000u}) {
        Bytes mixed(n);
        for (auto& b : mixed) b = static_cast<std::uint8_t>(rng.below(2) ? 0 : rng.below(4) ? 1 + rng.below(3) : rng.below(256));
        inputs.push_back(mixed);
        Bytes runs;
        while (runs.size() < n) {
            const std::uint32_t len = rng.below(3) ? 13 + rng.below(22) : rng.below(2000);
            runs.insert(runs.end(), len, 0);
            const std::uint32_t lit = rng.below(3) ? 1 : 1 + rng.below(40);
            for (std::uint32_t k = 0; k < lit; ++k) runs.push_back(static_cast<std::uint8_t>(1 + rng.below(255)));
        }
        runs.resize(n);
        inputs.push_back(runs);
        Bytes dense(n);
        for (auto& b : dense) b = static_cast<std::uint8_t>(1 + rng.below(255));
        inputs.push_back(dense);
    }
    for (std::size_t tail : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 40u}) {
        Bytes few(5000, 0);
        for (std::size_t k = 0; k < 3; ++k) few[few.size() - 1 - tail - 7 * k] = static_cast<std::uint8_t>(k + 1);
        inputs.push_back(few);
        Bytes two(5000, 0);
        two[100] = 9;
        two[two.size() - 1 - tail] = 9;
        inputs.push_back(two);
    }
    // Pairs of symbols between single zeros, cut at every alignment.
    for (std::size_t n = 4096; n < 4140; ++n) {
        Bytes pairs(n);
        for (std::size_t i = 0; i < n; ++i) pairs[i] = static_cast<std::uint8_t>(i % 3 == 2 ? 0 : 1 + i % 2);
        inputs.push_back(pairs);
    }
    for (const Bytes& s : inputs) {
        std::uint32_t want_freq[258];
        for (int k = 0; k < 258; ++k) want_freq[k] = static_cast<std::uint32_t>(k * 7);
        std::uint32_t freq[258];
        std::memcpy(freq, want_freq, sizeof freq);
        const auto want = reference_zero_run(s, want_freq);
        const auto n = static_cast<std::int32_t>(s.size());
        for (std::int32_t extra : {0, 5}) {
            std::vector<std::uint16_t> dst(s.size() + static_cast<std::size_t>(extra) + 8, 0xBEEF);
            const std::uint8_t* p = s.data();
            std::int32_t left = n, cap = n + extra;
            std::uint32_t f[258];
            std::memcpy(f, freq, sizeof f);
            ASSERT_EQ(qelsEncodeZ1Z2_BZ2_8u16u(&p, &left, dst.data(), &cap, f), qelStatusOk);
            ASSERT_EQ(left, 0);
            ASSERT_EQ(std::vector<std::uint16_t>(dst.begin(), dst.begin() + cap), want) << s.size();
            for (std::size_t k = static_cast<std::size_t>(cap); k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xBEEF) << k;
            ASSERT_EQ(0, std::memcmp(f, want_freq, sizeof f));
        }
    }
}

Bytes reference_rle(const Bytes& s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        while (j < s.size() && s[j] == s[i]) ++j;
        for (std::size_t run = j - i; run > 0;) {
            const std::size_t m = std::min<std::size_t>(run, 259);
            out.insert(out.end(), std::min<std::size_t>(m, 4), s[i]);
            if (m >= 4) out.push_back(static_cast<std::uint8_t>(m - 4));
            run -= m;
        }
        i = j;
    }
    return out;
}

// Mostly distinct bytes, the case the 16-byte copy serves, with runs of 2
// to 5 placed at every offset of a chunk and runs carried in from the
// previous call; fed in pieces and capacities around 16.
TEST(RleEncode, ChunkCopyMatchesTheDefinitionAtEveryOffset) {
    Rng rng(61);
    Bytes s;
    for (int k = 0; k < 400; ++k) {
        const std::size_t gap = rng.below(40);
        for (std::size_t i = 0; i < gap; ++i) s.push_back(static_cast<std::uint8_t>(s.size() * 7 + i));
        s.insert(s.end(), 2 + rng.below(4) + (k % 25 == 0 ? 257 : 0), static_cast<std::uint8_t>(rng.below(3)));
    }
    const Bytes want = reference_rle(s);
    for (std::int32_t piece : {1, 15, 16, 17, 33, 1 << 20})
        for (std::int32_t cap : {15, 16, 17, 1 << 20}) {
            QelRleEncodeState st;
            ASSERT_EQ(qelsEncodeRLEInit_BZ2_8u(&st), qelStatusOk);
            Bytes out, dst(static_cast<std::size_t>(cap));
            for (std::size_t pos = 0; pos < s.size();) {
                const std::uint8_t* p = s.data() + pos;
                std::int32_t left = static_cast<std::int32_t>(std::min<std::size_t>(piece, s.size() - pos));
                const std::int32_t len = left;
                while (left > 0) {
                    std::int32_t n = cap;
                    qelsEncodeRLE_BZ2_8u(&p, &left, dst.data(), &n, &st);
                    out.insert(out.end(), dst.begin(), dst.begin() + n);
                }
                pos += static_cast<std::size_t>(len);
            }
            std::int32_t n = cap;
            ASSERT_EQ(qelsEncodeRLEFlush_BZ2_8u(dst.data(), &n, &st), qelStatusOk);
            out.insert(out.end(), dst.begin(), dst.begin() + n);
            ASSERT_EQ(out, want) << piece << " " << cap;
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ(st.inUse[v], std::count(want.begin(), want.end(), v) ? 1 : 0) << v;
        }
}

// The chunk copy leaves in-use entries that are already set alone, so a
// value appearing for the first time among known ones, at any offset of a
// chunk, or known only as a count byte, must still be marked. The alphabet
// grows slowly here and the table is checked after every call.
TEST(RleEncode, InUseTableFollowsEachNewValue) {
    Rng rng(67);
    Bytes s;
    while (s.size() < 40000) {
        const auto known = static_cast<std::uint32_t>(std::min<std::size_t>(256, 1 + s.size() / 150));
        if (rng.below(40) == 0) s.insert(s.end(), 4 + rng.below(known), static_cast<std::uint8_t>(rng.below(known)));
        else s.push_back(static_cast<std::uint8_t>(rng.below(known)));
    }
    for (std::int32_t piece : {17, 100, 1 << 20}) {
        QelRleEncodeState st;
        ASSERT_EQ(qelsEncodeRLEInit_BZ2_8u(&st), qelStatusOk);
        Bytes out(s.size() + 16);
        std::uint8_t seen[256] = {};
        for (std::size_t pos = 0; pos < s.size(); pos += static_cast<std::size_t>(piece)) {
            const std::uint8_t* p = s.data() + pos;
            std::int32_t left = static_cast<std::int32_t>(std::min<std::size_t>(piece, s.size() - pos));
            std::int32_t n = static_cast<std::int32_t>(out.size());
            ASSERT_EQ(qelsEncodeRLE_BZ2_8u(&p, &left, out.data(), &n, &st), qelStatusOk);
            for (std::int32_t k = 0; k < n; ++k) seen[out[static_cast<std::size_t>(k)]] = 1;
            ASSERT_EQ(0, std::memcmp(seen, st.inUse, 256)) << piece << " " << pos;
        }
    }
}

}  // namespace
