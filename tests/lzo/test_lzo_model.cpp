// Both coders against the plain model: stream bytes and the table left
// behind, from clean, arbitrary and leftover tables, on the fast path (room
// for the worst case) and the checked one (room for exactly the stream).
#include <algorithm>

#include "lzo/lzo_internal.h"
#include "lzo_encoder_model.h"
#include "lzo_test_util.h"

namespace {

using namespace lzotest;
using qeltest::Gen;

std::vector<qeltest::NamedData> model_inputs() {
    std::vector<qeltest::NamedData> v;
    for (std::size_t n : {1u, 5u, 17u, 18u, 19u, 20u, 21u, 22u, 25u, 26u, 27u, 33u, 40u, 64u, 238u, 239u, 1000u,
                          4099u, 49151u, 49152u, 49153u, 49172u, 49173u, 49180u, 2u * 49152u + 100u}) {
        for (auto& s : qeltest::generated_set(n, static_cast<std::uint32_t>(n + 7)))
            v.push_back({s.name + "/" + std::to_string(n), std::move(s.data)});
    }
    // Runs of random literals between short copies from 2093 bytes back,
    // mixed with a long repeated stretch: every literal and match form, and
    // blocks that switch between pair and single scanning.
    qeltest::Rng rng(99);
    Bytes mix(2200);
    for (auto& b : mix) b = static_cast<std::uint8_t>(rng.next());
    while (mix.size() < 3 * 49152 + 500) {
        const std::size_t lits = rng.next() % 24, copy = 4 + rng.next() % 40;
        for (std::size_t i = 0; i < lits; ++i) mix.push_back(static_cast<std::uint8_t>(rng.next()));
        const std::size_t from = mix.size() - (rng.next() % 4 == 0 ? 2093 : 1 + rng.next() % 40000 % mix.size());
        for (std::size_t i = 0; i < copy; ++i) mix.push_back(mix[from + i]);
        if (mix.size() > 60000 && mix.size() < 100000)
            for (int i = 0; i < 500; ++i) mix.push_back(static_cast<std::uint8_t>(rng.next()));
    }
    v.push_back({"mix", std::move(mix)});
    for (auto& f : qeltest::real_files(5 * 49152 + 123)) v.push_back(std::move(f));
    return v;
}

const std::vector<qeltest::NamedData>& inputs() {
    static const std::vector<qeltest::NamedData> v = model_inputs();
    return v;
}

std::uint8_t* table_of(State& st) { return st.mem.data() + qel::lzo::kTableOffset; }

std::vector<std::uint32_t> table32(State& st) {
    std::vector<std::uint32_t> t(32768);
    std::memcpy(t.data(), table_of(st), 4 * t.size());
    return t;
}

// Encodes with the state as it is, once with room for the worst case and
// once (from the same table) with room for exactly the model's stream.
template <class Model>
void expect_like_model(State& st, const Bytes& src, const std::string& what, Model model) {
    const Bytes before(st.mem.begin(), st.mem.end());
    const auto [want, want_table] = model();
    for (std::size_t cap : {worst_case(src.size()), want.size()}) {
        std::copy(before.begin(), before.end(), st.mem.begin());
        Encoded e = encode(st, src, cap);
        ASSERT_EQ(qelStatusOk, e.status) << what << " cap " << cap;
        ASSERT_TRUE(want == e.data) << what << " cap " << cap;
        ASSERT_TRUE(std::equal(want_table.begin(), want_table.end(), table_of(st))) << what << " cap " << cap;
    }
}

Bytes bytes_of(const std::vector<std::uint32_t>& t) {
    Bytes b(4 * t.size());
    std::memcpy(b.data(), t.data(), b.size());
    return b;
}

void expect_table_coder(State& st, const Bytes& src, const std::string& what) {
    expect_like_model(st, src, what, [&] {
        std::vector<std::uint32_t> t = table32(st);
        Bytes s = lzomodel::encode_table(src, t);
        return std::make_pair(s, bytes_of(t));
    });
}

TEST(LzoModel, TableCoderFromEveryKindOfTable) {
    qeltest::Rng rng(5);
    State carried(0);
    for (const auto& in : inputs()) {
        const std::size_t n = in.data.size();
        State clean(0);
        expect_table_coder(clean, in.data, in.name + " clean");
        // What the same data left behind: entries at and after each probed
        // position, and at it exactly.
        expect_table_coder(clean, in.data, in.name + " again");
        State garbage(0);
        for (std::size_t i = 0; i < 32768; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(rng.next() % (2 * n + 8));
            std::memcpy(table_of(garbage) + 4 * i, &v, 4);
        }
        expect_table_coder(garbage, in.data, in.name + " garbage");
        expect_table_coder(carried, in.data, in.name + " carried");
    }
}

void expect_block_coder(const Bytes& src, const std::string& what) {
    State st(2);
    std::fill(st.mem.begin() + 4, st.mem.end(), 0x5A);
    expect_like_model(st, src, what, [&] {
        std::vector<std::uint16_t> h(16384, 0x5A5A);
        Bytes s = lzomodel::encode_block(src, h);
        Bytes t(2 * h.size());
        std::memcpy(t.data(), h.data(), t.size());
        return std::make_pair(s, t);
    });
}

TEST(LzoModel, BlockCoder) {
    for (const auto& in : inputs()) expect_block_coder(in.data, in.name);
}

// A block scanned in pairs that writes enough to make the next one scanned
// singly (random bytes, with runs of zeros that stop the skipping), ending
// in a copied stretch and then 20 + shift random bytes, so that it reaches
// its limit with 0 to 15 missed pairs; those carry into the next block,
// where they decide when skipping starts over random bytes strewn with
// short copies.
TEST(LzoModel, BlockCoderCarriesMissesIntoSingleScan) {
    const Bytes text = qeltest::generate(Gen::text, 300, 3);
    for (std::size_t shift = 0; shift < 34; ++shift) {
        qeltest::Rng rng(shift + 1);
        auto random = [&](std::size_t k) {
            Bytes b(k);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
            return b;
        };
        Bytes src;
        while (src.size() < 48000) {
            const Bytes r = random(2000);
            src.insert(src.end(), r.begin(), r.end());
            src.resize(src.size() + 80, 0);
        }
        const std::size_t tail = 20 + shift;
        src.resize(49152 - tail - 2 * text.size() - 100, 0);
        src.resize(src.size() + 100, 0);
        src.insert(src.end(), text.begin(), text.end());
        src.insert(src.end(), text.begin(), text.end());
        const Bytes r = random(tail);
        src.insert(src.end(), r.begin(), r.end());
        while (src.size() < 2 * 49152 + 2000) {
            for (std::size_t i = rng.next() % 150; i > 0; --i) src.push_back(static_cast<std::uint8_t>(rng.next()));
            const std::size_t from = src.size() - 8 - rng.next() % 64;
            for (std::size_t i = 0; i < 8; ++i) src.push_back(src[from + i]);
        }
        expect_block_coder(src, "shift " + std::to_string(shift));
    }
}

}  // namespace
