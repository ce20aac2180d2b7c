// Exported entry points of the bzip2 Huffman stage and the block decoder.
#include "block_decode.h"
#include "huff_decode.h"
#include "huff_encode.h"

using namespace qel::bzip2;

extern "C" {

// Checks arguments for Huffman coding, Huffman decoding and whole-block decoding, then hands the
// work to kernels that report bits and bytes through small reader and writer structs. A state has
// to pass through an init call before a context is packed or unpacked, and symbols are decoded
// only once a context has been unpacked into that state. The bit accumulator and its count belong
// to the caller and are seeded into each packing or decoding call, so a stream can run across
// calls and buffers without being byte aligned in between.
QELDC_API QelStatus qelsEncodeHuffGetSize_BZ2_16u8u(int32_t count, int32_t* size) noexcept {
    if (size == nullptr) return qelStatusNullPointer;
    // Each started group of 50 symbols costs two bytes on top of the fixed part: 120 symbols give
    // (120 + 49) / 50 = 3 groups, so 6 bytes. The sum is taken in 64 bits because count + 49 would
    // overflow int32_t near its maximum.
    if (count < 1) return qelStatusSizeError;
    *size = 2 * static_cast<int32_t>((static_cast<int64_t>(count) + 49) / 50) + static_cast<int32_t>(kEncodeFixedSize);
    return qelStatusOk;
}

QELDC_API QelStatus qelsEncodeHuffInit_BZ2_16u8u(int32_t alphabet, const uint32_t* freq, const uint16_t* symbols,
                                                 int32_t count, QelBz2HuffEncodeState* state) noexcept {
    if (freq == nullptr || symbols == nullptr || state == nullptr) return qelStatusNullPointer;
    if (alphabet < 1 || alphabet > kMaxAlphabet || count < 1) return qelStatusSizeError;
    design_tables(alphabet, freq, symbols, count, reinterpret_cast<HuffEncodeState*>(state));
    return qelStatusOk;
}

QELDC_API QelStatus qelsPackHuffContext_BZ2_16u8u(uint32_t* code, int32_t* code_len, uint8_t* dst, int32_t* dst_len,
                                                  QelBz2HuffEncodeState* state) noexcept {
    if (code == nullptr || code_len == nullptr || dst == nullptr || dst_len == nullptr || state == nullptr)
        return qelStatusNullPointer;
    if (*dst_len < 1) return qelStatusSizeError;
    // The writer continues from the caller's pending bits. dst_len is the capacity on entry and
    // the number of bytes written on return.
    MsbWriter w{*code, *code_len, dst, *dst_len, 0};
    pack_context(w, reinterpret_cast<HuffEncodeState*>(state));
    *code = w.acc;
    *code_len = w.count;
    *dst_len = w.written;
    // The caller's accumulator holds 32 bits, so a larger count stands for bits that found no room
    // in dst. The in/out values have been written back by then.
    return w.count > 32 ? qelStatusDstSizeShort : qelStatusOk;
}

QELDC_API QelStatus qelsEncodeHuff_BZ2_16u8u(uint32_t* code, int32_t* code_len, const uint16_t** src,
                                             int32_t* src_len, uint8_t* dst, int32_t* dst_len,
                                             const QelBz2HuffEncodeState* state) noexcept {
    if (code == nullptr || code_len == nullptr || src == nullptr || src_len == nullptr) return qelStatusNullPointer;
    if (*src == nullptr || dst == nullptr || dst_len == nullptr || state == nullptr) return qelStatusNullPointer;
    if (*dst_len < 1) return qelStatusSizeError;
    MsbWriter w{*code, *code_len, dst, *dst_len, 0};
    const int32_t n = *src_len;
    // With no symbols the source stays put, but the pending bits and a written count of zero are
    // still stored, so the caller sees consistent values.
    if (n > 0) {
        encode_symbols(w, *src, n, reinterpret_cast<const HuffEncodeState*>(state));
        *src += n;
        *src_len = 0;
    }
    *code = w.acc;
    *code_len = w.count;
    *dst_len = w.written;
    return w.count > 32 ? qelStatusDstSizeShort : qelStatusOk;
}

QELDC_API QelStatus qelsDecodeHuffGetSize_BZ2_8u16u(int32_t count, int32_t* size) noexcept {
    if (size == nullptr) return qelStatusNullPointer;
    // Only one byte per started group of 50 is needed here, against two in the encoder: 120
    // symbols add 3 bytes.
    if (count < 1) return qelStatusSizeError;
    *size = static_cast<int32_t>((static_cast<int64_t>(count) + 49) / 50) + static_cast<int32_t>(kDecodeReportedFixed);
    return qelStatusOk;
}

QELDC_API QelStatus qelsDecodeHuffInit_BZ2_8u16u(int32_t alphabet, QelBz2HuffDecodeState* state) noexcept {
    if (state == nullptr) return qelStatusNullPointer;
    if (alphabet < 1 || alphabet > kMaxAlphabet) return qelStatusSizeError;
    // No state size is passed in, so the default selector capacity is recorded. The sized variant
    // derives it from the real allocation instead.
    init_decode_state(reinterpret_cast<HuffDecodeState*>(state), alphabet, kDefaultSelectorCapacity);
    return qelStatusOk;
}

QELDC_API QelStatus qelsDecodeHuffInitSized_BZ2_8u16u(int32_t alphabet, QelBz2HuffDecodeState* state,
                                                      int32_t state_size) noexcept {
    if (state == nullptr) return qelStatusNullPointer;
    if (alphabet < 1 || alphabet > kMaxAlphabet || state_size < static_cast<int32_t>(kDecodeReportedFixed) + 1)
        return qelStatusSizeError;
    // What lies beyond the selector offset is room for selectors, counted in bytes. The check
    // above keeps the size at least one byte over the reported fixed part.
    const auto capacity = static_cast<uint32_t>(state_size - static_cast<int32_t>(kDecodeSelectorOffset));
    init_decode_state(reinterpret_cast<HuffDecodeState*>(state), alphabet, capacity);
    return qelStatusOk;
}

QELDC_API QelStatus qelsUnpackHuffContext_BZ2_8u16u(uint32_t* code, int32_t* code_len, const uint8_t** src,
                                                    int32_t* src_len, QelBz2HuffDecodeState* state) noexcept {
    if (code == nullptr || code_len == nullptr || src == nullptr || src_len == nullptr || state == nullptr ||
        *src == nullptr)
        return qelStatusNullPointer;
    if (*src_len < 1) return qelStatusSizeError;
    auto* st = reinterpret_cast<HuffDecodeState*>(state);
    // Phases 1 and 2 are accepted here, while qelsDecodeHuff_BZ2_8u16u insists on phase 0.
    if (st->phase > 2 || st->magic != kDecodeMagic) return qelStatusError;
    MsbReader r{*code, *code_len, *src, *src_len};
    const QelStatus status = unpack_context(r, st);
    // On a data error the caller's bits, source pointer and length keep their old values. Other
    // statuses, including unsuccessful ones, write back how far the reader got.
    if (status == qelStatusDataError) return status;
    *code = r.acc;
    *code_len = r.count;
    *src = r.src;
    *src_len = r.left;
    return status;
}

QELDC_API QelStatus qelsDecodeHuff_BZ2_8u16u(uint32_t* code, int32_t* code_len, const uint8_t** src,
                                             int32_t* src_len, uint16_t* dst, int32_t* dst_len,
                                             QelBz2HuffDecodeState* state) noexcept {
    if (code == nullptr || code_len == nullptr || src == nullptr || src_len == nullptr) return qelStatusNullPointer;
    if (*src == nullptr || dst == nullptr || dst_len == nullptr || state == nullptr) return qelStatusNullPointer;
    if (*dst_len < 1) return qelStatusSizeError;
    auto* st = reinterpret_cast<HuffDecodeState*>(state);
    // Tables and selectors are only there once a description was read.
    if (st->magic != kDecodeMagic || st->phase != 0 || st->table_count < 2 || st->table_count > 6 ||
        st->selector_count > st->selector_capacity)
        return qelStatusDataError;
    // A negative source length counts as empty, which still lets symbols be decoded from bits
    // already held in the accumulator.
    MsbReader r{*code, *code_len, *src, *src_len < 0 ? 0 : *src_len};
    int32_t produced = 0;
    const QelStatus status = decode_symbols(r, dst, *dst_len, &produced, st);
    // As in unpacking, a data error leaves the in/out arguments alone, so dst_len then still holds
    // the capacity, not a symbol count.
    if (status == qelStatusDataError) return status;
    *code = r.acc;
    *code_len = r.count;
    *src = r.src;
    *src_len = r.left;
    *dst_len = produced;
    return status;
}

QELDC_API QelStatus qelsDecodeBlockGetSize_BZ2_8u(uint32_t capacity, uint32_t* size) noexcept {
    if (size == nullptr) return qelStatusNullPointer;
    // The block decoder packs a position above an 8-bit byte value in each 32-bit work entry, so
    // positions must fit in 24 bits. The limit also keeps 4 * capacity within uint32_t.
    if (capacity > 16777215u) return qelStatusSizeError;
    *size = 4 * capacity;
    return qelStatusOk;
}

QELDC_API QelStatus qelsDecodeBlock_BZ2_16u8u(const uint16_t* src, int32_t count, uint8_t* dst, uint32_t* dst_len,
                                              int32_t primary, uint32_t dict_size, const uint8_t* in_use,
                                              uint32_t* work) noexcept {
    if (src == nullptr || dst == nullptr || dst_len == nullptr || in_use == nullptr) return qelStatusNullPointer;
    if (work == nullptr) return qelStatusNullPointer;
    if (count < 1 || dict_size > 256) return qelStatusSizeError;
    // This compares primary with the capacity only. decode_block repeats the test against the
    // decoded length, which may be smaller.
    if (*dst_len > 16777215u || primary < 0 || static_cast<uint32_t>(primary) >= *dst_len) return qelStatusSizeError;
    // dst_len is replaced by the decoded length on success only, and dst is not written until the
    // symbols have been checked.
    return decode_block(src, count, dst, dst_len, static_cast<uint32_t>(primary), dict_size, in_use, work);
}

}  // extern "C"
