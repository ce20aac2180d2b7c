// Exported entry points of the LZ4 block codec: argument checks in their
// documented order, one kernel call, lengths written back.
#include <cstdint>

#include "core/helpers.h"
#include "lz4/lz4_internal.h"
#include "qeldc.h"

using namespace qel;

namespace {

// Lengths are written back only when the kernel marks them as valid; otherwise the caller's values
// stay as they were, while the status is returned in both cases. consumed may be null for callers
// that do not report it, but produced must not be.
QelStatus finish_decode(const lz4::DecodeResult& r, std::int32_t* consumed, std::int32_t* produced) noexcept {
    if (r.lengths) {
        if (consumed != nullptr) *consumed = r.consumed;
        *produced = r.produced;
    }
    return r.status;
}

// Clears the table for a source of n bytes the way the default encoder uses
// it: 4096 16-bit entries up to 65535 bytes (n <= 0 included), else 4096
// 32-bit entries.
QelStatus clear_default_table(std::uint8_t* table, std::int32_t n) noexcept {
    // 4096 entries take 8192 bytes here and 16384 bytes in the 32-bit case below. The helper's
    // status is passed up so that the encoders can stop on it before they look at their other
    // arguments.
    if (n <= 65535) return core::zero_words16(reinterpret_cast<std::uint16_t*>(table), 4096);
    return core::zero_words32(reinterpret_cast<std::uint32_t*>(table), 4096);
}

}  // namespace

// *pDstLen is the output capacity on entry and the number of bytes produced on return. The block
// is decoded with a history of 0 bytes, and the consumed count is not reported.
extern "C" QELDC_API QelStatus qelsDecodeLZ4_8u(const std::uint8_t* pSrc, std::int32_t srcLen, std::uint8_t* pDst,
                                                std::int32_t* pDstLen) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr) return qelStatusNullPointer;
    if (srcLen < 1) return qelStatusSizeError;
    if (*pDstLen < 1) return qelStatusSizeError;
    return finish_decode(lz4::decode_block(pSrc, srcLen, pDst, *pDstLen, 0), nullptr, pDstLen);
}

// Decodes a block at pDst + dstIdx, optionally with a dictionary. Having no dictionary, or one
// that ends exactly where the output starts, leads to the plain kernel with a history length; a
// dictionary anywhere else needs the external kernel.
extern "C" QELDC_API QelStatus qelsDecodeLZ4Dict_8u(const std::uint8_t* pSrc, std::int32_t* pSrcLen,
                                                    std::uint8_t* pDst, std::int32_t dstIdx, std::int32_t* pDstLen,
                                                    const std::uint8_t* pDict, std::int32_t dictLen) noexcept {
    if (pSrc == nullptr || pSrcLen == nullptr || pDst == nullptr || pDstLen == nullptr) return qelStatusNullPointer;
    // The start address is computed on integers, and the cast through intptr_t extends the sign,
    // so a negative dstIdx moves back from pDst.
    const std::uintptr_t out_addr =
        reinterpret_cast<std::uintptr_t>(pDst) + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(dstIdx));
    std::uint8_t* const out = reinterpret_cast<std::uint8_t*>(out_addr);
    // A null pDict counts as no dictionary whatever dictLen says, even when it is negative.
    const bool plain = pDict == nullptr || dictLen == 0;
    // With pDict equal to pDst and both dstIdx and dictLen 100, the dictionary's end meets the
    // output start, so its 100 bytes become the history.
    const bool prefix =
        !plain && dictLen > 0 && reinterpret_cast<std::uintptr_t>(pDict) + static_cast<std::uintptr_t>(dictLen) == out_addr;
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    if (plain || prefix) {
        const std::size_t history = prefix ? static_cast<std::size_t>(dictLen) : 0;
        return finish_decode(lz4::decode_block(pSrc, *pSrcLen, out, *pDstLen, history), pSrcLen, pDstLen);
    }
    // Only a non-null dictionary with a negative length gets here. The check follows the one on
    // the two block lengths, so a bad block length and a bad dictLen report the same status.
    if (dictLen < 0) return qelStatusSizeError;
    return finish_decode(lz4::decode_block_ext(pSrc, *pSrcLen, pDst, dstIdx, *pDstLen, pDict, dictLen), pSrcLen,
                         pDstLen);
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4HashTableGetSize_8u(std::int32_t* pHashTableSize) noexcept {
    if (pHashTableSize == nullptr) return qelStatusNullPointer;
    *pHashTableSize = lz4::kHashTableBytes;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4HashTableInit_8u(std::uint8_t* pHashTable, std::int32_t srcLen) noexcept {
    if (pHashTable == nullptr) return qelStatusNullPointer;
    if (srcLen < 1) return qelStatusSizeError;
    // The split matches clear_default_table: up to 65535 bytes only the 4096 16-bit entries, 8192
    // bytes, are cleared, and from 65536 on the full table size.
    core::zero_bytes(pHashTable, srcLen < 65536 ? 8192 : lz4::kHashTableBytes);
    return qelStatusOk;
}

// Encodes without an output limit: *pDstLen is only written, never read, and the kernel gets no
// capacity, so the caller must provide room for the worst case.
extern "C" QELDC_API QelStatus qelsEncodeLZ4_8u(const std::uint8_t* pSrc, std::int32_t srcLen, std::uint8_t* pDst,
                                                std::int32_t* pDstLen, std::uint8_t* pHashTable) noexcept {
    // The table is cleared ahead of the remaining checks, so its contents are lost even when the
    // call then fails, for example on a null pSrc or a srcLen of 0.
    if (QelStatus st = clear_default_table(pHashTable, srcLen); st != qelStatusOk) return st;
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pHashTable == nullptr) return qelStatusNullPointer;
    if (srcLen < 1) return qelStatusSizeError;
    *pDstLen = lz4::encode_default(pSrc, srcLen, pDst, pHashTable);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4Safe_8u(const std::uint8_t* pSrc, std::int32_t* pSrcLen,
                                                    std::uint8_t* pDst, std::int32_t* pDstLen,
                                                    std::uint8_t* pHashTable) noexcept {
    // This check has to come first because *pSrcLen selects the entry width for clearing the
    // table.
    if (pSrcLen == nullptr) return qelStatusNullPointer;
    if (QelStatus st = clear_default_table(pHashTable, *pSrcLen); st != qelStatusOk) return st;
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pHashTable == nullptr) return qelStatusNullPointer;
    if (*pSrcLen < 1) return qelStatusSizeError;
    if (*pDstLen < 1) return qelStatusSizeError;
    // Both lengths are in and out: source length and capacity go in, bytes covered and bytes
    // written come back. They are stored whatever status the kernel returns, unlike in
    // finish_decode.
    const lz4::SafeResult r = lz4::encode_safe(pSrc, *pSrcLen, pDst, *pDstLen, pHashTable);
    *pSrcLen = r.covered;
    *pDstLen = r.written;
    return r.status;
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4Fast_8u(const std::uint8_t* pSrc, std::int32_t srcLen, std::uint8_t* pDst,
                                                    std::int32_t* pDstLen, std::uint8_t* pHashTable,
                                                    std::int32_t acceleration) noexcept {
    // Acceleration 1 is the default encoder, with that function's order of checks: the table is
    // cleared first. For other values the arguments are checked first and a failing call leaves
    // the table alone.
    if (acceleration == 1) return qelsEncodeLZ4_8u(pSrc, srcLen, pDst, pDstLen, pHashTable);
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pHashTable == nullptr) return qelStatusNullPointer;
    if (srcLen < 1) return qelStatusSizeError;
    // Tested after the size, so srcLen 0 with acceleration 0 reports a size error.
    if (acceleration < 1) return qelStatusOutOfRange;
    // The 16-bit table has 8192 entries here, twice the default encoder's, so both branches clear
    // 16384 bytes and the table must be that large even for short sources.
    if (srcLen <= 65535)
        core::zero_words16(reinterpret_cast<std::uint16_t*>(pHashTable), 8192);
    else
        core::zero_words32(reinterpret_cast<std::uint32_t*>(pHashTable), 4096);
    *pDstLen = lz4::encode_fast(pSrc, srcLen, pDst, pHashTable, acceleration);
    return qelStatusOk;
}

// len is only checked to be positive; the same 4096 32-bit entries are cleared for every length.
extern "C" QELDC_API QelStatus qelsEncodeLZ4DictHashTableInit_8u(std::int32_t* pHashTable, std::int32_t len) noexcept {
    if (pHashTable == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    core::zero_words32(reinterpret_cast<std::uint32_t*>(pHashTable), 4096);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4LoadDict_8u(std::int32_t* pHashTable, const std::uint8_t* pDict,
                                                        std::int32_t dictLen) noexcept {
    if (pDict == nullptr || pHashTable == nullptr) return qelStatusNullPointer;
    // A zero length is an error here, while the dictionary encoders below take it to mean no
    // dictionary.
    if (dictLen < 1) return qelStatusSizeError;
    lz4::load_dict(pHashTable, pDict, dictLen);
    return qelStatusOk;
}

namespace {

// The stream table is prepared before any other check: for a positive index
// its entries are limited to index - below (below is 0 or 1), otherwise it
// is cleared.
QelStatus prepare_stream_table(std::int32_t* table, std::int32_t index, std::int32_t below) noexcept {
    if (table == nullptr) return qelStatusNullPointer;
    // Limits entries left from other data that lie beyond the current index: with index 100, an
    // entry of 500 becomes 99 when below is 1 and 100 when it is 0.
    if (index > 0) return core::clamp_above(table, 4096, index - below);
    // A negative index also lands here, so the table is already cleared when the entry point
    // rejects that index.
    return core::zero_words32(reinterpret_cast<std::uint32_t*>(table), 4096);
}

// Both conditions are needed: the dictionary must end where src starts, and index must equal its
// length, so that position 0 is its first byte. With 1000 dictionary bytes right before src, index
// 1000 qualifies and index 2000 does not. Only addresses are compared, so src may still be null.
bool dict_is_prefix(const std::uint8_t* src, std::int32_t index, const std::uint8_t* dict, std::int32_t dict_len) noexcept {
    return index == dict_len &&
           reinterpret_cast<std::uintptr_t>(dict) + static_cast<std::uintptr_t>(dict_len) ==
               reinterpret_cast<std::uintptr_t>(src);
}

}  // namespace

// Encodes one block of a stream whose first byte has position srcIdx, with no capacity check on
// the output. No dictionary and an adjoining one share the history kernel; any other dictionary
// goes to the external one.
extern "C" QELDC_API QelStatus qelsEncodeLZ4Dict_8u(const std::uint8_t* pSrc, std::int32_t srcIdx, std::int32_t srcLen,
                                                    std::uint8_t* pDst, std::int32_t* pDstLen,
                                                    std::int32_t* pHashTable, const std::uint8_t* pDict,
                                                    std::int32_t dictLen) noexcept {
    if (QelStatus st = prepare_stream_table(pHashTable, srcIdx, 1); st != qelStatusOk) return st;
    bool history = pDict == nullptr || dictLen == 0;
    if (!history) {
        // A negative dictLen is reported before null pointers such as pSrc, but only after the
        // table has been changed.
        if (dictLen < 0) return qelStatusSizeError;
        history = dict_is_prefix(pSrc, srcIdx, pDict, dictLen);
    }
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pHashTable == nullptr) return qelStatusNullPointer;
    if (srcLen < 1) return qelStatusSizeError;
    if (srcIdx < 0) return qelStatusBadArgument;
    *pDstLen = history ? lz4::encode_history(pSrc, srcIdx, srcLen, pDst, pHashTable)
                       : lz4::encode_ext(pSrc, srcIdx, srcLen, pDst, pHashTable, pDict, dictLen);
    return qelStatusOk;
}

// The capacity-limited counterpart of qelsEncodeLZ4Dict_8u chooses its kernel the same way, but
// clamps table entries to srcIdx itself instead of srcIdx - 1.
extern "C" QELDC_API QelStatus qelsEncodeLZ4DictSafe_8u(const std::uint8_t* pSrc, std::int32_t srcIdx,
                                                        std::int32_t* pSrcLen, std::uint8_t* pDst,
                                                        std::int32_t* pDstLen, std::int32_t* pHashTable,
                                                        const std::uint8_t* pDict, std::int32_t dictLen) noexcept {
    if (QelStatus st = prepare_stream_table(pHashTable, srcIdx, 0); st != qelStatusOk) return st;
    bool history = pDict == nullptr || dictLen == 0;
    if (!history) {
        if (dictLen < 0) return qelStatusSizeError;
        history = dict_is_prefix(pSrc, srcIdx, pDict, dictLen);
    }
    if (history) {
        if (pSrc == nullptr || pDst == nullptr || pSrcLen == nullptr || pDstLen == nullptr || pHashTable == nullptr)
            return qelStatusNullPointer;
    } else {
        if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pHashTable == nullptr || pSrcLen == nullptr)
            return qelStatusNullPointer;
    }
    // Lengths are read only after the null checks above, and a bad length takes precedence over a
    // negative srcIdx.
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    if (srcIdx < 0) return qelStatusBadArgument;
    const lz4::SafeResult r =
        history ? lz4::encode_history_safe(pSrc, srcIdx, *pSrcLen, pDst, *pDstLen, pHashTable)
                : lz4::encode_ext_safe(pSrc, srcIdx, *pSrcLen, pDst, *pDstLen, pHashTable, pDict, dictLen);
    *pSrcLen = r.covered;
    *pDstLen = r.written;
    return r.status;
}
