// The default and accelerated parses written out plainly, position by
// position with the portable CRC-32C step, and compared byte for byte with
// the encoders on generated data and real files around the table switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/crc32c_step.h"
#include "lz4_test_util.h"
#include "qeldc.h"
#include "test_util.h"

namespace {

using qeltest::Bytes;
using qeltest::Gen;

// Builds an LZ4 block by a simple, unoptimised parse, which the tests require to equal the
// encoders' output exactly. default_parse and fast_parse differ in the positions they probe; both
// look up candidates in a hash table of earlier positions, write sequences with emit and close the
// block with finish. The anchor marks the first byte not yet written, and bytes between it and a
// match become literals. The table and output are not reset, so an object serves one parse.
class ModelParse {
public:
    ModelParse(const Bytes& src, int bits) : s_(src), n_(static_cast<std::int64_t>(src.size())), mask_((1u << bits) - 1) {
        // Empty slots hold 0, which is also a real position, so a first lookup offers the start of
        // the source and test decides whether it matches.
        table_.assign(std::size_t{1} << bits, 0);
        large_ = n_ >= 65536;
    }

    Bytes default_parse() {
        // No search starts at or beyond this limit. With 29 bytes it is 1, so the first probe at 1
        // already ends in literals; with 30 bytes position 1 is tried.
        const std::int64_t limit = n_ - 28;
        std::int64_t anchor = 0, i = 0, c = 0;
        const std::int64_t one = large_ ? 63 : 16;
        bool found = false;
        for (i = 1; i <= one && !found; ++i) {
            if (i >= limit) return finish(anchor);
            found = insert(i, c);
        }
        if (found) {
            // The loop advances i once more after a hit, so this goes back to the matching
            // position.
            --i;
        } else {
            i = large_ ? 64 : 17;
            const int shift = large_ ? 6 : 4;
            // The step is u >> shift and grows as misses add up: for large sources it is 1 for 64
            // probes, then 2; for small ones 1 for 16 probes, then 2.
            for (std::int64_t u = large_ ? 64 : 16;; ++u) {
                if (i >= limit) return finish(anchor);
                if (insert(i, c)) break;
                i += u >> shift;
            }
        }
        // The opening match may run up to the last 5 bytes and is not extended backwards, unlike
        // the later ones, which stop 12 bytes before the end.
        std::int64_t L = count(i, c, n_ - 5);
        emit(anchor, i, c, L);
        std::int64_t lit = i;
        anchor = i + L;
        for (;;) {
            found = false;
            std::int64_t start = anchor;
            // The dense scan of 48 positions runs only if the previous sequence had at most 63
            // literals; otherwise the search goes straight to the skipping scan.
            if (lit <= 63) {
                for (std::int64_t k = 0; k < 16 && !found; ++k) {
                    const std::int64_t q = anchor + 3 * k;
                    if (q >= limit) return finish(anchor);
                    const std::uint32_t h[3] = {hash(q), hash(q + 1), hash(q + 2)};
                    // All three candidates are read before any is stored, so positions of one
                    // group cannot match each other. All three are stored even if the first one
                    // hits.
                    const std::int64_t cs[3] = {table_[h[0]], table_[h[1]], table_[h[2]]};
                    for (int j = 0; j < 3; ++j) table_[h[j]] = q + j;
                    for (int j = 0; j < 3 && !found; ++j)
                        if (test(q + j, cs[j])) {
                            i = q + j;
                            c = cs[j];
                            found = true;
                        }
                }
                start = anchor + 48;
            }
            if (!found) {
                i = start;
                // Starts with every second position, 128 >> 6 = 2, and widens to 3 after 64
                // misses.
                for (std::int64_t u = 128;; ++u) {
                    if (i >= limit) return finish(anchor);
                    if (insert(i, c)) break;
                    i += u >> 6;
                }
            }
            L = count(i, c, n_ - 12);
            if (c > 0 && i > anchor) {
                // Stops at the anchor, whose earlier bytes are already written, and at position 0.
                // Each step moves both ends and lengthens L, so the distance and the match end
                // stay the same.
                const std::int64_t most = std::min(i - anchor, c);
                for (std::int64_t k = 0; k < most && s_[i - 1] == s_[c - 1]; ++k) --i, --c, ++L;
            }
            emit(anchor, i, c, L);
            lit = i - anchor;
            anchor = i + L;
        }
    }

    Bytes fast_parse(std::int64_t a) {
        if (!large_ && n_ <= 29) return finish(0);
        const std::int64_t limit = n_ - 28;
        std::int64_t anchor = 0, i = 0, c = 0, g = 0;
        // Position 1 is compared with position 0 directly, and stored for later lookups.
        table_[hash(1)] = 1;
        bool found = word(1) == word(0);
        if (found) i = 1, c = 0;
        g = 2;
        for (;;) {
            if (!found) {
                std::int64_t s = a, k = 0;
                bool tail = false;
                for (;;) {
                    // The test is on the last of the four probes. Large sources end here in
                    // literals, small ones go on singly below.
                    if (g + 3 * s >= limit) {
                        if (large_) return finish(anchor);
                        tail = true;
                        break;
                    }
                    for (int j = 0; j < 4 && !found; ++j)
                        if (insert(g + j * s, c)) i = g + j * s, found = true;
                    if (found) break;
                    g += 4 * s;
                    ++k;
                    // The spacing grows by one after every 16 groups: with a = 2 it becomes 3 at k
                    // = 16.
                    s = a + k / 16;
                }
                if (tail) {
                    // t counts single probes at the same pace: a = 2 and k = 16 give 192, and 192
                    // / 64 is again 3.
                    for (std::int64_t t = 64 * a + 4 * k;;) {
                        if (g >= limit) return finish(anchor);
                        if (insert(g, c)) {
                            i = g;
                            break;
                        }
                        g += s;
                        ++t;
                        s = t / 64;
                    }
                }
            }
            std::int64_t L = count(i, c, n_ - 5);
            if (c > 0 && i > anchor) {
                const std::int64_t most = std::min(i - anchor, c);
                for (std::int64_t k = 0; k < most && s_[i - 1] == s_[c - 1]; ++k) --i, --c, ++L;
            }
            emit(anchor, i, c, L);
            anchor = i + L;
            if (anchor + 1 >= limit) return finish(anchor);
            // Stored before the two probes below, so they can find it.
            table_[hash(anchor - 2)] = anchor - 2;
            found = false;
            if (insert(anchor, c))
                i = anchor, found = true;
            else if (insert(anchor + 1, c))
                i = anchor + 1, found = true;
            else
                g = anchor + 2;
        }
    }

private:
    std::uint32_t word(std::int64_t i) const {
        std::uint32_t w;
        std::memcpy(&w, s_.data() + i, 4);
        return w;
    }
    std::uint32_t hash(std::int64_t i) const { return qel::core::crc32c_step_portable(s_[i + 4], word(i)) & mask_; }
    // Equal hashes can collide, so the four bytes are compared. Below 65536 bytes a distance
    // always fits in 16 bits.
    bool test(std::int64_t i, std::int64_t c) const {
        return word(i) == word(c) && (!large_ || i - c <= 65535);
    }
    // The old entry must be read before the slot is overwritten; c changes even when the result is
    // false.
    bool insert(std::int64_t i, std::int64_t& c) {
        const std::uint32_t h = hash(i);
        c = table_[h];
        table_[h] = i;
        return test(i, c);
    }
    std::int64_t count(std::int64_t i, std::int64_t c, std::int64_t end) const {
        std::int64_t L = 0;
        while (i + L < end && s_[i + L] == s_[c + L]) ++L;
        return L;
    }
    // Takes v of at least 15, the part held in the token, and ends with a byte below 255: 15 gives
    // 0, 270 gives 255 and 0.
    void length(std::int64_t v) {
        for (v -= 15; v >= 255; v -= 255) out_.push_back(255);
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    // For 100 zero bytes, i = 1, c = 0 and L = 94 give token 0x1F, one literal, offset 1 and the
    // extra length 90 - 15 = 75. test ensures L is at least 4.
    void emit(std::int64_t anchor, std::int64_t i, std::int64_t c, std::int64_t L) {
        const std::int64_t l = i - anchor;
        out_.push_back(static_cast<std::uint8_t>((std::min<std::int64_t>(l, 15) << 4) | std::min<std::int64_t>(L - 4, 15)));
        if (l >= 15) length(l);
        out_.insert(out_.end(), s_.begin() + anchor, s_.begin() + i);
        out_.push_back(static_cast<std::uint8_t>(i - c));
        out_.push_back(static_cast<std::uint8_t>((i - c) >> 8));
        if (L - 4 >= 15) length(L - 4);
    }
    Bytes finish(std::int64_t anchor) {
        const std::int64_t r = n_ - anchor;
        out_.push_back(static_cast<std::uint8_t>(std::min<std::int64_t>(r, 15) << 4));
        if (r >= 15) length(r);
        out_.insert(out_.end(), s_.begin() + anchor, s_.end());
        return out_;
    }

    const Bytes& s_;
    std::int64_t n_;
    std::uint32_t mask_;
    bool large_ = false;
    std::vector<std::int64_t> table_;
    Bytes out_;
};

std::vector<qeltest::NamedData> model_inputs() {
    std::vector<qeltest::NamedData> v;
    for (std::size_t n : {30u, 31u, 64u, 100u, 3000u, 65535u, 65536u, 90000u})
        for (Gen g : {Gen::text, Gen::runs, Gen::periodic, Gen::random, Gen::sparse})
            v.push_back({std::string(qeltest::gen_name(g)) + "/" + std::to_string(n), qeltest::generate(g, n, 17)});
    for (auto& f : qeltest::real_files(150000)) v.push_back(std::move(f));
    return v;
}

TEST(Lz4ParseModel, DefaultEncoderMatchesModel) {
    for (const auto& in : model_inputs()) {
        ModelParse m(in.data, 12);
        ASSERT_EQ(lz4test::encode(in.data), m.default_parse()) << in.name;
    }
}

TEST(Lz4ParseModel, FastEncoderMatchesModel) {
    for (const auto& in : model_inputs()) {
        for (std::int32_t a : {2, 5, 8, 33}) {
            // The model needs as many slots as the encoder's table, since a different count
            // changes which candidates survive.
            ModelParse m(in.data, in.data.size() <= 65535 ? 13 : 12);
            ASSERT_EQ(lz4test::encode_fast(in.data, a), m.fast_parse(a)) << in.name << " acceleration " << a;
        }
    }
}

// Matches whose candidate lies within the first bytes of the source, with
// equal bytes before both ends: the backward extension compares a word only
// when 8 bytes precede the candidate, and is cut by the anchor or position 0.
TEST(Lz4ParseModel, BackwardExtensionNearTheStart) {
    qeltest::Rng rng(5);
    for (std::size_t prefix = 0; prefix <= 12; ++prefix) {
        for (std::size_t period : {3u, 5u, 7u, 8u, 9u, 13u, 40u}) {
            Bytes src(prefix + 160);
            for (auto& b : src) b = static_cast<std::uint8_t>(rng.next());
            // The last 20 bytes stay random, so the periodic run ends before the source does.
            for (std::size_t k = prefix; k < src.size() - 20; ++k)
                src[k] = static_cast<std::uint8_t>('a' + (k - prefix) % period);
            for (std::int32_t a : {1, 2, 3, 8}) {
                ModelParse m(src, a == 1 ? 12 : 13);
                ASSERT_EQ(lz4test::encode_fast(src, a), a == 1 ? m.default_parse() : m.fast_parse(a))
                    << prefix << " " << period << " " << a;
            }
        }
    }
}

}  // namespace
