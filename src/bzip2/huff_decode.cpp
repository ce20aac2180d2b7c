// Reading the code-table description and decoding the symbols of the bzip2
// Huffman stage; both stop and resume at any byte of their input.
#include "huff_decode.h"

#include <cstring>

#include "core/mem.h"

namespace qel::bzip2 {
namespace {

// Takes the top bits of the left-aligned accumulator. Callers make sure that enough bits are
// pending, since nothing is checked here. bits must be 1 to 31, because a shift of a 32-bit value
// by 32 is undefined.
inline std::uint32_t take(MsbReader& r, int bits) noexcept {
    const std::uint32_t v = r.acc >> (32 - bits);
    r.acc <<= bits;
    r.count -= bits;
    return v;
}

// Builds one table's structure from the lengths just read; false when the
// lengths over-fill the code space.
bool build_table(const std::uint8_t* lengths, int alphabet, HuffDecodeTable* t) noexcept {
    // The caller has already held every length to 1..kMaxDecodeLength, so count[0] stays 0 and no
    // index leaves the array.
    std::uint32_t count[kMaxDecodeLength + 1] = {};
    int longest = 0;
    for (int s = 0; s < alphabet; ++s) {
        ++count[lengths[s]];
        if (lengths[s] > longest) longest = lengths[s];
    }
    std::uint32_t space = 0;  // in units of 2^-20
    // A code of length l covers 2^(20-l) units. Lengths 1, 2, 3, 3 give 2^19 + 2^18 + 2^17 + 2^17
    // = 2^20, exactly full. Under-filled sets pass too; the bit patterns they leave unused are
    // rejected while decoding.
    for (int l = 1; l <= kMaxDecodeLength; ++l) space += count[l] << (kMaxDecodeLength - l);
    if (space > (1u << kMaxDecodeLength)) return false;

    std::uint32_t first_code[kMaxDecodeLength + 2] = {};
    // Canonical codes: each length starts right after the last code of the shorter one, with a
    // zero bit appended. Lengths 1, 2, 3, 3 get 0, 10, 110, 111. limit[l] is the end of the codes
    // of up to l bits, left-aligned to 32 bits, here 0x80000000, 0xC0000000 and 2^32. That last
    // value is why the limits are 64 bits wide.
    for (int l = 1; l <= kMaxDecodeLength; ++l) first_code[l + 1] = (first_code[l] + count[l]) * 2;
    for (int l = 0; l <= kMaxDecodeLength; ++l)
        t->limit[l] = l == 0 ? 0 : static_cast<std::uint64_t>(first_code[l] + count[l]) << (32 - l);
    t->longest = static_cast<std::uint8_t>(longest);

    std::uint32_t next[kMaxDecodeLength + 2];
    std::memcpy(next, first_code, sizeof next);
    std::memset(t->lookup, 0, sizeof t->lookup);
    std::uint16_t base = 0;
    // long_symbols holds the symbols with codes over 8 bits, sorted by length and then by symbol.
    // long_base[l] is where length l begins, that is, the number of symbols with lengths 9 to l -
    // 1.
    for (int l = 0; l <= kMaxDecodeLength; ++l) {
        t->long_base[l] = base;
        if (l > 8) base = static_cast<std::uint16_t>(base + count[l]);
    }
    // A separate write cursor per length, because long_base must keep the starting positions for
    // the decoder.
    std::uint16_t fill[kMaxDecodeLength + 1];
    std::memcpy(fill, t->long_base, sizeof fill);
    for (int s = 0; s < alphabet; ++s) {
        const int l = lengths[s];
        const std::uint32_t code = next[l]++;
        if (l <= 8) {
            // A short code owns every table index that begins with it. Code 110 of length 3 fills
            // entries 192 to 223; for symbol 2 each holds (2 << 5) | 3 = 67. Five bits are enough
            // for the length, and the symbol sits above them.
            const std::uint32_t lo = code << (8 - l), hi = (code + 1) << (8 - l);
            const auto entry = static_cast<std::uint16_t>((s << 5) | l);
            for (std::uint32_t k = lo; k < hi; ++k) t->lookup[k] = entry;
        } else {
            t->long_symbols[fill[l]++] = static_cast<std::uint16_t>(s);
        }
    }
    return true;
}

// Runs after the tables are complete and again after the end-of-block symbol. selector_index
// counts the selectors read in the first stage and names the current group in the second, so it
// must return to 0 between them. The tables, selectors and their counts are kept, as
// decode_symbols still needs them.
void reset_for_next_block(HuffDecodeState* st) noexcept {
    st->phase = 0;
    st->current_table = 0;
    st->selector_index = 0;
    st->current_symbol = 0;
    st->group_position = 0;
    st->current_length = 0;
    st->step_direction = 0;
}

}  // namespace

// With selector_count at 0, decode_symbols finds no group to decode from, so unpack_context has to
// complete first.
void init_decode_state(HuffDecodeState* st, int alphabet, std::uint32_t selector_capacity) noexcept {
    st->table_count = 0;
    st->selector_count = 0;
    st->alphabet_size = static_cast<std::uint32_t>(alphabet);
    st->selector_capacity = selector_capacity;
    st->magic = kDecodeMagic;
    reset_for_next_block(st);
}

// A state machine over st->phase: counts, selectors, then code lengths. Each item is taken only
// once its bits are pending, and progress is stored in st. After qelStatusSrcSizeShort the caller
// therefore repeats the call with more input and the same reader bits, and reading goes on at the
// same item.
QelStatus unpack_context(MsbReader& r, HuffDecodeState* st) noexcept {
    const int alphabet = static_cast<int>(st->alphabet_size);
    std::uint8_t* selectors = decode_selectors(st);
    while (true) {
        r.refill();
        switch (st->phase) {
            case 0: {
                // Both fields are awaited together, so a resumed call never finds just one of them
                // consumed.
                if (r.count < 18) return qelStatusSrcSizeShort;
                const std::uint32_t tables = take(r, 3);
                const std::uint32_t groups = take(r, 15);
                // More selectors than the state holds cannot be stored.
                if (tables < 2 || tables > 6 || groups == 0 || groups > st->selector_capacity)
                    return qelStatusDataError;
                st->table_count = tables;
                st->selector_count = groups;
                st->selector_index = 0;
                st->phase = 1;
                break;
            }
            case 1: {
                while (st->selector_index < st->selector_count) {
                    // Six bits hold the longest valid selector, five ones and a zero.
                    if (r.count < 6) {
                        r.refill();
                        if (r.count < 6) return qelStatusSrcSizeShort;
                    }
                    // A selector is a run of ones closed by a zero: 110 gives 2 and uses three
                    // bits. The all-ones case is split off because __builtin_clz is undefined for
                    // 0.
                    const int ones = r.acc == 0xFFFFFFFFu ? 32 : __builtin_clz(~r.acc);
                    if (ones >= 6 || static_cast<std::uint32_t>(ones) >= st->table_count) return qelStatusDataError;
                    take(r, ones + 1);
                    selectors[st->selector_index++] = static_cast<std::uint8_t>(ones);
                }
                // Undoes the move-to-front coding in place: 1, 1, 0 becomes 1, 0, 0. This waits
                // until all selectors are in and moves on to phase 2 in the same call, so a
                // resumed call cannot apply it twice. Positions are below table_count, so the
                // results are too, and each names a table that phase 2 builds.
                std::uint8_t list[kMaxTables] = {0, 1, 2, 3, 4, 5};
                for (std::uint32_t g = 0; g < st->selector_count; ++g) {
                    const int m = selectors[g];
                    const std::uint8_t v = list[m];
                    for (int k = m; k > 0; --k) list[k] = list[k - 1];
                    list[0] = v;
                    selectors[g] = v;
                }
                st->phase = 2;
                st->current_table = 0;
                st->current_symbol = 0;
                break;
            }
            case 2: {
                while (st->current_table < st->table_count) {
                    // Symbol 0 marks a table whose 5-bit starting length is still to be read;
                    // setting current_symbol to 1 afterwards keeps a resumed call from reading it
                    // again.
                    if (st->current_symbol == 0) {
                        if (r.count < 5) {
                            r.refill();
                            if (r.count < 5) return qelStatusSrcSizeShort;
                        }
                        const std::int32_t start = static_cast<std::int32_t>(take(r, 5));
                        if (start < 1 || start > kMaxDecodeLength) return qelStatusDataError;
                        // The closing bit of symbol 0 is skipped unread; the
                        // count goes to -1 when it is still in the source.
                        if (r.count > 0) take(r, 1);
                        else r.count -= 1;
                        st->lengths[0] = static_cast<std::uint8_t>(start);
                        st->current_length = start;
                        st->step_direction = 0;
                        st->current_symbol = 1;
                    }
                    while (st->current_symbol < st->alphabet_size) {
                        if (r.count < 2) {
                            r.refill();
                            // A single pending 0 bit is a complete item, but a 1 needs its second
                            // bit, so only the latter has to wait.
                            if (r.count < 1 || (r.count < 2 && (r.acc >> 31) != 0)) return qelStatusSrcSizeShort;
                        }
                        // A 0 closes the symbol, 10 raises the length and 11 lowers it. The length
                        // carries over to the next symbol: from 5, the bits 10 10 0 give 7, then 0
                        // gives 7 again, then 11 0 gives 6.
                        if ((r.acc >> 31) == 0) {
                            if (st->current_length < 1 || st->current_length > kMaxDecodeLength)
                                return qelStatusDataError;
                            take(r, 1);
                            st->lengths[st->current_symbol++] = static_cast<std::uint8_t>(st->current_length);
                            st->step_direction = 0;
                            continue;
                        }
                        const std::int32_t dir = (r.acc >> 30) & 1 ? -1 : 1;
                        // One symbol may step in one direction only. The direction is kept in st,
                        // so the rule also holds when input runs out between two steps.
                        if (st->step_direction != 0 && st->step_direction != dir) return qelStatusDataError;
                        take(r, 2);
                        st->step_direction = dir;
                        // Lengths that left 1..20 are already invalid; the
                        // clamp only keeps the counter from overflowing.
                        if (st->current_length > -64 && st->current_length < 64) st->current_length += dir;
                    }
                    if (!build_table(st->lengths, alphabet, &st->tables[st->current_table])) return qelStatusDataError;
                    ++st->current_table;
                    st->current_symbol = 0;
                }
                reset_for_next_block(st);
                return qelStatusOk;
            }
            default:
                return qelStatusError;
        }
    }
}

namespace {

// Decodes symbols while at least 8 source bytes are left, through a 64-bit
// buffer refilled 8 bytes at a time. The caller's accumulator takes whole
// bytes at other moments, so its count and source position are tracked on
// the side, refilled exactly as the byte-wise reader would be, and the
// pending bits it would hold are cut from the buffer at the end. Returns
// qelStatusOk after the end-of-block symbol, qelStatusDataError, or
// kContinue when the byte-wise loop is to go on from the exact state.
constexpr QelStatus kContinue = static_cast<QelStatus>(1);

QelStatus decode_fast(MsbReader& r, std::uint16_t* dst, std::int32_t capacity, std::int32_t& n,
                      HuffDecodeState* st) noexcept {
    // Only a clean accumulator (no bits below the pending ones, no bit to
    // skip) is taken over; anything else goes the byte-wise way.
    if (r.count < 0 || r.count > 32 || r.left < 16) return kContinue;
    if (r.count < 32 && (r.acc << r.count) != 0) return kContinue;
    const std::uint32_t eob = st->alphabet_size - 1;
    const std::uint8_t* selectors = decode_selectors(st);
    const std::uint8_t* p = r.src;
    const std::uint8_t* const end = r.src + r.left;
    std::uint64_t buf = static_cast<std::uint64_t>(r.acc) << 32;
    int bits = r.count;
    int vcount = r.count;          // the byte-wise reader's pending count
    const std::uint8_t* vsrc = r.src;  // and its source position
    std::uint32_t group = st->selector_index, position = st->group_position;
    QelStatus status = kContinue;
    while (n < capacity && end - p >= 8) {
        // Tops buf up to 56..63 valid bits. With 13 bits pending, 6 bytes are counted and 13 + 48
        // = 61 = 13 | 56. Bits of the next, uncounted byte may already lie below; the following
        // load ORs the same values over them. Stray bits in the accumulator taken over would
        // corrupt this.
        buf |= core::load_be64(p) >> bits;
        p += (63 - bits) >> 3;
        bits |= 56;
        if (vcount < kMaxDecodeLength) {
            const int k = (32 - vcount) >> 3;
            vsrc += k;
            vcount += 8 * k;
        }
        if (position == kGroupSize) {
            ++group;
            position = 0;
        }
        // Error returns leave r and the position in st as they were on entry, since both are
        // written back only after the loop.
        if (group >= st->selector_count) return qelStatusDataError;
        const HuffDecodeTable& t = st->tables[selectors[group]];
        const auto top = static_cast<std::uint32_t>(buf >> 32);
        std::uint32_t symbol, length;
        if (top < t.limit[8]) {
            const std::uint16_t e = t.lookup[top >> 24];
            symbol = e >> 5;
            length = e & 31;
        } else {
            // Finds the shortest length whose limit lies above top. limit[length - 1] equals the
            // first code of this length, left-aligned, so the shifted difference is the code's
            // rank within its length. With limit[8] = 0xFE000000, limit[9] = 0xFF000000 and top =
            // 0xFEC00000, the length is 9 and the rank 0xC00000 >> 23 = 1.
            length = 9;
            while (length <= t.longest && t.limit[length] <= top) ++length;
            if (length > t.longest) return qelStatusDataError;
            const std::uint64_t offset = (top - t.limit[length - 1]) >> (32 - length);
            symbol = t.long_symbols[t.long_base[length] + offset];
        }
        buf <<= length;
        bits -= static_cast<int>(length);
        vcount -= static_cast<int>(length);
        ++position;
        dst[n] = static_cast<std::uint16_t>(symbol);
        // The end-of-block symbol is stored in dst but not counted in n, so it too needs a free
        // slot.
        if (symbol == eob) {
            status = qelStatusOk;
            break;
        }
        ++n;
    }
    // buf has usually read further ahead than vsrc. Those extra bytes are handed back by dropping
    // their bits from the accumulator, and the byte-wise reader loads them again.
    r.src = vsrc;
    r.left = static_cast<std::int32_t>(end - vsrc);
    r.count = vcount;
    r.acc = vcount == 0 ? 0 : static_cast<std::uint32_t>(buf >> 32) & ~(0xFFFFFFFFu >> vcount);
    st->selector_index = group;
    st->group_position = position;
    return status;
}

}  // namespace

// Writes from dst[0] on each call, while the group and the position in it continue from st.
// decode_fast goes first, and the loop below finishes near the end of the input or when the reader
// state does not suit it. On a data error *produced is not written.
QelStatus decode_symbols(MsbReader& r, std::uint16_t* dst, std::int32_t capacity, std::int32_t* produced,
                         HuffDecodeState* st) noexcept {
    const std::uint32_t eob = st->alphabet_size - 1;
    const std::uint8_t* selectors = decode_selectors(st);
    std::int32_t n = 0;
    const QelStatus fast = decode_fast(r, dst, capacity, n, st);
    if (fast == qelStatusDataError) return fast;
    if (fast == qelStatusOk) {
        *produced = n;
        reset_for_next_block(st);
        return qelStatusOk;
    }
    while (n < capacity) {
        // Waits for the longest possible code, even if the next one is shorter, so a code is never
        // matched against bits that have not arrived.
        if (r.count < kMaxDecodeLength) {
            r.refill();
            if (r.count < kMaxDecodeLength) {
                *produced = n;
                return qelStatusSrcSizeShort;
            }
        }
        // The next selector is needed only when another symbol follows, so an end-of-block symbol
        // that fills the last group does not run past selector_count.
        if (st->group_position == kGroupSize) {
            ++st->selector_index;
            st->group_position = 0;
        }
        if (st->selector_index >= st->selector_count) return qelStatusDataError;
        const HuffDecodeTable& t = st->tables[selectors[st->selector_index]];
        std::uint32_t symbol, length;
        if (r.acc < t.limit[8]) {
            const std::uint16_t e = t.lookup[r.acc >> 24];
            symbol = e >> 5;
            length = e & 31;
        } else {
            length = 9;
            while (length <= t.longest && t.limit[length] <= r.acc) ++length;
            if (length > t.longest) return qelStatusDataError;
            const std::uint64_t offset = (r.acc - t.limit[length - 1]) >> (32 - length);
            symbol = t.long_symbols[t.long_base[length] + offset];
        }
        take(r, static_cast<int>(length));
        ++st->group_position;
        dst[n] = static_cast<std::uint16_t>(symbol);
        if (symbol == eob) {
            *produced = n;
            reset_for_next_block(st);
            return qelStatusOk;
        }
        ++n;
    }
    *produced = n;
    // dst is full and no end-of-block symbol was met. The status depends only on whether source
    // bytes remain; st keeps the position, so a further call continues with the next symbol.
    return r.left == 0 ? qelStatusSrcSizeShort : qelStatusDstSizeShort;
}

}  // namespace qel::bzip2
