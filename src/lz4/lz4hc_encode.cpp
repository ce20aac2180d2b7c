// High-compression LZ4 parse over hash chains. The parse keeps up to three
// overlapping matches (M1, M2, M3) and moves their boundaries so that the
// sequences written cost least, as the comments at each step explain.
//
// External-dictionary choices (the block format leaves them open):
// - a candidate is usable only where its bytes are known: inside the
//   dictionary, or at or after the block start (never in a gap between the
//   dictionary's end and the block, nor where a dictionary placed at stream
//   position 0 overlaps the block's own positions);
// - a dictionary match runs on into the block only when the dictionary ends
//   exactly where the block starts, as a decoder that places the dictionary
//   before the output reads it;
// - backward extension of a candidate steps over the same positions, so it
//   may cross from the block into the dictionary and stops at the lowest
//   usable position (position 1, the dictionary start or the limit);
// - the chain walk ends at the first candidate below the limit: older
//   candidates are lower still.
// Every offset is at most 65534.
#include <emmintrin.h>

#include <algorithm>
#include <type_traits>

#include "core/crc32c_step.h"
#include "core/mem.h"
#include "lz4/lz4_block_writer.h"
#include "lz4/lz4hc_internal.h"

namespace qel::lz4::hc {
namespace {

using u8 = std::uint8_t;

constexpr std::uint32_t kChainMask = kChainEntries - 1;

inline std::uint32_t hash4(const u8* p) noexcept {
    return core::crc32c_step(0, core::load_le32(p)) & (kHashEntries - 1);
}

// Equal bytes a[k] == b[k] for k < limit, 16 at a time.
inline std::int64_t count_equal(const u8* a, const u8* b, std::int64_t limit) noexcept {
    std::int64_t k = 0;
    while (k + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const unsigned diff = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
        if (diff) return k + __builtin_ctz(diff);
        k += 16;
    }
    if (k + 8 <= limit) {
        const std::uint64_t x = core::load_le64(a + k) ^ core::load_le64(b + k);
        if (x) return k + (__builtin_ctzll(x) >> 3);
        k += 8;
    }
    while (k < limit && a[k] == b[k]) ++k;
    return k;
}

// Equal bytes a[-1 - k] == b[-1 - k] for k < limit, 8 at a time.
inline std::int64_t count_back(const u8* a, const u8* b, std::int64_t limit) noexcept {
    std::int64_t k = 0;
    while (k + 8 <= limit) {
        const std::uint64_t x = core::load_le64(a - k - 8) ^ core::load_le64(b - k - 8);
        if (x) return k + (__builtin_clzll(x) >> 3);
        k += 8;
    }
    while (k < limit && a[-1 - k] == b[-1 - k]) ++k;
    return k;
}

struct Match {
    std::int64_t start;  // stream position of the match's first byte
    std::int64_t ref;    // stream position it copies from
    std::int64_t len;
    std::int64_t end() const noexcept { return start + len; }
    void skip(std::int64_t k) noexcept {
        start += k;
        ref += k;
        len -= k;
    }
};

// Candidate bytes when all history lies in memory before the block.
struct PrefixHistory {
    const u8* src;  // stream position index
    std::int64_t index;
    std::int64_t low;

    bool usable(std::int64_t c, std::int64_t p) const noexcept { return c >= low && c < p && p - c <= kMaxDistance; }
    const u8* at(std::int64_t q) const noexcept { return src + (q - index); }
    // Forward match length from p (block) against c, up to limit bytes; 0 when
    // the four bytes ending at offset best differ (a longer match would have
    // them equal).
    std::int64_t longer(std::int64_t p, std::int64_t c, std::int64_t limit, std::int64_t best) const noexcept {
        const u8* ip = at(p);
        const u8* cp = at(c);
        if (core::load_le32(ip + best - 3) != core::load_le32(cp + best - 3)) return 0;
        return count_equal(ip, cp, limit);
    }
    std::int64_t forward(std::int64_t p, std::int64_t c, std::int64_t limit) const noexcept {
        return count_equal(at(p), at(c), limit);
    }
    // False when the forward match from p cannot reach `need` bytes
    // (4 <= need <= limit): the four bytes ending at need - 1 differ.
    bool may_reach(std::int64_t p, std::int64_t c, std::int64_t need) const noexcept {
        return core::load_le32(at(p) + need - 4) == core::load_le32(at(c) + need - 4);
    }
    std::int64_t lowest() const noexcept { return low; }
    // Bytes equal backwards from s - 1 and c - 1, s not below b.
    std::int64_t backward(std::int64_t s, std::int64_t c, std::int64_t b) const noexcept {
        const std::int64_t most = std::min(s - b, c - low);
        const u8* sp = at(s);
        const u8* cp = at(c);
        std::int64_t k = 0;
        while (k < most && sp[-1 - k] == cp[-1 - k]) ++k;
        return k;
    }
};

// A separate dictionary for positions [d_lo, d_hi) and the block from b_lo
// on; when d_hi == index the two are one run of stream positions.
struct ExtHistory {
    const u8* src;
    std::int64_t index;
    std::int64_t low;
    const u8* dict;  // position d_lo
    std::int64_t d_lo, d_hi, b_lo;
    bool joined;

    bool known(std::int64_t q) const noexcept { return q >= b_lo || (q >= d_lo && q < d_hi); }
    bool usable(std::int64_t c, std::int64_t p) const noexcept {
        return c >= low && c < p && p - c <= kMaxDistance && known(c);
    }
    u8 byte(std::int64_t q) const noexcept { return q >= index ? src[q - index] : dict[q - d_lo]; }
    std::int64_t forward(std::int64_t p, std::int64_t c, std::int64_t limit) const noexcept {
        const u8* ip = src + (p - index);
        if (c >= index) return count_equal(ip, src + (c - index), limit);
        const std::int64_t in_dict = std::min(limit, d_hi - c);
        const std::int64_t k = count_equal(ip, dict + (c - d_lo), in_dict);
        if (k < in_dict || k == limit || !joined) return k;
        return k + count_equal(ip + k, src, limit - k);
    }
    bool may_reach(std::int64_t, std::int64_t, std::int64_t) const noexcept { return true; }
    std::int64_t lowest() const noexcept { return low; }
    std::int64_t longer(std::int64_t p, std::int64_t c, std::int64_t limit, std::int64_t best) const noexcept {
        const u8* ip = src + (p - index);
        if (c >= index) {
            if (core::load_le32(ip + best - 3) != core::load_le32(src + (c - index) + best - 3)) return 0;
        } else if (c + best < d_hi) {
            if (core::load_le32(ip + best - 3) != core::load_le32(dict + (c - d_lo) + best - 3)) return 0;
        } else {
            // The four bytes reach the dictionary end: without the block
            // after it no longer match exists, with it only the last byte is
            // tested.
            if (!joined || ip[best] != byte(c + best)) return 0;
        }
        return forward(p, c, limit);
    }
    std::int64_t backward(std::int64_t s, std::int64_t c, std::int64_t b) const noexcept {
        std::int64_t k = 0;
        const std::int64_t most = s - b;
        while (k < most) {
            const std::int64_t q = c - 1 - k;
            if (q < low || !known(q) || src[s - 1 - k - index] != byte(q)) break;
            ++k;
        }
        return k;
    }
};

template <class History>
class Parser {
public:
    Parser(const Job& job, const History& h) noexcept
        : job_(job), h_(h), src_(job.src), index_(job.index), end13_(job.index + job.n - 13),
          mlimit_(job.index + job.n - 5), counter_(job.index), attempts_(1 << (job.level - 1)),
          hash_(job.hash), chain_(job.chain), op_(job.dst), oend_(job.dst + std::max<std::int64_t>(job.capacity, 0)),
          anchor_(job.index) {}

    Result run() noexcept {
        const bool complete = parse() && finish();
        return Result{complete, static_cast<std::int32_t>(anchor_ - index_), static_cast<std::int32_t>(op_ - job_.dst)};
    }

private:
    const Job& job_;
    History h_;
    const u8* src_;
    std::int64_t index_, end13_, mlimit_, counter_;
    std::int32_t attempts_;
    std::uint32_t* hash_;
    std::uint32_t* chain_;
    u8* op_;
    u8* oend_;
    std::int64_t anchor_;

    const u8* block(std::int64_t q) const noexcept { return src_ + (q - index_); }

    // Enters every position from the counter up to q; false when q was
    // already entered (its search then has no candidate).
    [[gnu::always_inline]] bool insert_upto(std::int64_t q) noexcept {
        if (counter_ > q) return false;
        std::uint32_t* const hash = hash_;
        std::uint32_t* const chain = chain_;
        auto put = [hash, chain](std::int64_t x, std::uint32_t hv) {
            chain[x & kChainMask] = hash[hv];
            hash[hv] = static_cast<std::uint32_t>(x);
        };
        std::int64_t x = counter_;
        // Four hashes from one 8-byte load; q <= n - 7, so x + 8 <= n.
        for (; x + 3 <= q; x += 4) {
            const std::uint64_t v = core::load_le64(block(x));
            const std::uint32_t h0 = core::crc32c_step(0, static_cast<std::uint32_t>(v)) & (kHashEntries - 1);
            const std::uint32_t h1 = core::crc32c_step(0, static_cast<std::uint32_t>(v >> 8)) & (kHashEntries - 1);
            const std::uint32_t h2 = core::crc32c_step(0, static_cast<std::uint32_t>(v >> 16)) & (kHashEntries - 1);
            const std::uint32_t h3 = core::crc32c_step(0, static_cast<std::uint32_t>(v >> 24)) & (kHashEntries - 1);
            put(x, h0);
            put(x + 1, h1);
            put(x + 2, h2);
            put(x + 3, h3);
        }
        for (; x <= q; ++x) put(x, hash4(block(x)));
        counter_ = q + 1;
        return true;
    }

    // Longest match at p; among equal lengths the most recent candidate.
    [[gnu::always_inline]] bool longest(std::int64_t p, Match& m) noexcept {
        if (!insert_upto(p)) return false;
        const History h = h_;
        const std::uint32_t* const chain = chain_;
        const std::int64_t limit = mlimit_ - p;
        std::int64_t best = 3, best_ref = 0;
        std::int64_t c = chain[p & kChainMask];
        if constexpr (std::is_same_v<History, PrefixHistory>) {
            // Candidates lie d = p - c bytes back, 1 <= d <= max_d.
            const u8* const ip = block(p);
            const auto max_d = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(kMaxDistance, p - h.low)));
            std::uint32_t want = core::load_le32(ip + best - 3);
            for (std::int32_t k = attempts_; k > 0; --k) {
                const std::int64_t d = p - c;
                if (static_cast<std::uint64_t>(d - 1) >= max_d) break;
                const u8* const cp = ip - d;
                if (core::load_le32(cp + best - 3) == want) {
                    const std::int64_t len = count_equal(ip, cp, limit);
                    if (len > best) {
                        best = len;
                        best_ref = c;
                        if (best >= limit) break;  // nothing longer can follow
                        want = core::load_le32(ip + best - 3);
                    }
                }
                c = chain[c & kChainMask];
            }
        } else {
            for (std::int32_t k = attempts_; k > 0 && h.usable(c, p); --k) {
                if (best >= limit) break;
                const std::int64_t len = h.longer(p, c, limit, best);
                if (len > best) {
                    best = len;
                    best_ref = c;
                }
                c = chain[c & kChainMask];
            }
        }
        if (best < kMinMatch) return false;
        m = Match{p, best_ref, best};
        return true;
    }

    // A match around s, reaching back no further than b, longer than current.
    [[gnu::noinline]] bool wider(std::int64_t s, std::int64_t b, std::int64_t current, Match& m) noexcept {
        if (!insert_upto(s)) return false;
        const History h = h_;
        const std::uint32_t* const chain = chain_;
        const std::int64_t limit = mlimit_ - s;
        const std::int64_t low = h.lowest();
        std::int64_t best = current;
        bool found = false;
        std::int64_t c = chain[s & kChainMask];
        if constexpr (std::is_same_v<History, PrefixHistory>) {
            const u8* const sp = block(s);
            const std::int64_t reach = s - low;  // c - low = reach - d
            const auto max_d = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(kMaxDistance, reach)));
            for (std::int32_t k = attempts_; k > 0; --k) {
                const std::int64_t d = s - c;
                if (static_cast<std::uint64_t>(d - 1) >= max_d) break;
                if (best >= (s - b) + limit) break;  // nothing longer can follow
                const u8* const cp = sp - d;
                // A candidate wins only with more than best minus its longest
                // backward extension bytes forward.
                const std::int64_t need = best + 1 - std::min(s - b, reach - d);
                if (need <= limit && (need < 4 || core::load_le32(sp + need - 4) == core::load_le32(cp + need - 4))) {
                    const std::int64_t fwd = count_equal(sp, cp, limit);
                    const std::int64_t most = std::min(s - b, reach - d);
                    // The backward part must reach need_back bytes: test the
                    // farthest of them first.
                    const std::int64_t need_back = best + 1 - fwd;
                    if (need_back <= most && (need_back < 1 || sp[-need_back] == cp[-need_back])) {
                        const std::int64_t back = count_back(sp, cp, most);
                        if (back + fwd > best) {
                            best = back + fwd;
                            m = Match{s - back, c - back, best};
                            found = true;
                        }
                    }
                }
                c = chain[c & kChainMask];
            }
            return found;
        }
        for (std::int32_t k = attempts_; k > 0 && h.usable(c, s); --k) {
            if (best >= (s - b) + limit) break;  // nothing longer can follow
            const std::int64_t need = best + 1 - std::min(s - b, c - low);
            if (need <= limit && (need < 4 || h.may_reach(s, c, need))) {
                const std::int64_t fwd = h.forward(s, c, limit);
                if (fwd + (s - b) > best) {
                    const std::int64_t back = h.backward(s, c, b);
                    if (back + fwd > best) {
                        best = back + fwd;
                        m = Match{s - back, c - back, best};
                        found = true;
                    }
                }
            }
            c = chain[c & kChainMask];
        }
        return found;
    }

    // Writes the sequence ending with m when it fits whole.
    bool emit(const Match& m) noexcept {
        const std::int64_t l = m.start - anchor_;
        const std::int64_t size = sequence_size(l, m.len);
        if (size > oend_ - op_) return false;
        const auto offset = static_cast<std::uint32_t>(m.start - m.ref);
        // The wide copy may write 7 bytes past the literals and reads 7 past
        // them; a match starts at least 13 bytes before the block end.
        if (oend_ - op_ >= size + 8)
            op_ = write_sequence_wide(op_, block(anchor_), static_cast<std::size_t>(l), offset,
                                      static_cast<std::size_t>(m.len));
        else
            op_ = write_sequence(op_, block(anchor_), static_cast<std::size_t>(l), offset,
                                 static_cast<std::size_t>(m.len));
        anchor_ = m.end();
        return true;
    }

    bool finish() noexcept {
        const std::int64_t r = index_ + job_.n - anchor_;
        if (last_run_size(r) > oend_ - op_) return false;
        op_ = write_last_run(op_, block(anchor_), static_cast<std::size_t>(r));
        anchor_ += r;
        return true;
    }

    // Shortens M1 to at most 18 bytes (one token nibble plus the minimum,
    // the cheapest length to code) and starts M2 where M1 then ends, keeping
    // M2 at least 4 bytes long. Returns M1's new length.
    static std::int64_t squeeze(const Match& m1, Match& m2) noexcept {
        std::int64_t k = std::min<std::int64_t>(m1.len, 18);
        if (m1.start + k > m2.end() - kMinMatch) k = (m2.start - m1.start) + m2.len - kMinMatch;
        const std::int64_t excess = k - (m2.start - m1.start);
        if (excess > 0) m2.skip(excess);
        return k;
    }

    bool parse() noexcept {
        std::int64_t p = index_ + 1;
        while (p < end13_) {
            Match m1, m2, m3;
            if (!longest(p, m1)) {
                ++p;
                continue;
            }
            Match saved = m1;
            for (;;) {  // M1 chosen: look for a longer match overlapping its end
                if (m1.end() >= end13_ || !wider(m1.end() - 2, m1.start, m1.len, m2)) {
                    if (!emit(m1)) return false;
                    break;
                }
                // A shorter earlier start (the match first found) still fits
                // before M2: take it back.
                if (saved.start < m1.start && m2.start < m1.start + saved.len) m1 = saved;
                if (m2.start - m1.start < 3) {  // M1 would be too short to pay: M2 replaces it
                    m1 = m2;
                    continue;
                }
                bool restart_m1 = false;
                for (;;) {  // M1 and M2 chosen: a third match may beat M2
                    if (m2.start - m1.start < 18) squeeze(m1, m2);
                    if (m2.end() >= end13_ || !wider(m2.end() - 3, m2.start, m2.len, m3)) {
                        if (m2.start < m1.end()) m1.len = m2.start - m1.start;
                        if (!emit(m1) || !emit(m2)) return false;
                        break;
                    }
                    if (m3.start < m1.end()) {  // M3 overlaps M1 as well: it takes M2's place
                        m2 = m3;
                        continue;
                    }
                    if (m3.start < m1.end() + 3) {  // no room for M2 between M1 and M3: drop M2
                        if (m2.start < m1.end()) {
                            m2.skip(m1.end() - m2.start);
                            if (m2.len < kMinMatch) m2 = m3;
                        }
                        if (!emit(m1)) return false;
                        m1 = m3;
                        saved = m2;
                        restart_m1 = true;
                        break;
                    }
                    // M3 leaves room for M2: commit M1, cut where M2 begins.
                    if (m2.start < m1.end()) {
                        if (m2.start - m1.start < 15)
                            m1.len = squeeze(m1, m2);
                        else
                            m1.len = m2.start - m1.start;
                    }
                    if (!emit(m1)) return false;
                    m1 = m2;
                    m2 = m3;
                }
                if (!restart_m1) break;
            }
            p = anchor_;
        }
        return true;
    }
};

}  // namespace

Result encode_prefix(const Job& job) noexcept {
    const PrefixHistory h{job.src, job.index, std::max<std::int64_t>(1, job.limit)};
    return Parser<PrefixHistory>(job, h).run();
}

Result encode_ext(const Job& job) noexcept {
    ExtHistory h{};
    h.src = job.src;
    h.index = job.index;
    h.low = std::max<std::int64_t>(1, job.limit);
    h.d_lo = job.dict_end - job.dict_len;
    h.d_hi = std::min(job.dict_end, job.index);
    h.dict = job.dict;
    h.b_lo = std::max(job.index, job.dict_end);
    h.joined = job.dict_end == job.index;
    return Parser<ExtHistory>(job, h).run();
}

}  // namespace qel::lz4::hc
