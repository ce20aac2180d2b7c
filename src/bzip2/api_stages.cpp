// Exported entry points of the bzip2 block stages: argument checks in their
// documented order, one call into the kernel, in/out values written back.
#include <cstdint>
#include <cstring>

#include "bzip2/stages_internal.h"

using namespace qel::bzip2;

namespace {
// Checks arguments for the separate stages of bzip2 block coding, calls the kernels and turns
// their results into updated pointers and lengths. Encoding applies run-length coding, the
// Burrows-Wheeler transform, move-to-front and zero-run coding in that order, and decoding undoes
// them in reverse. The run-length and move-to-front stages keep state between calls, so their init
// comes first, and the run-length stages also need a flush after the last input. The transforms
// keep no state but need a work buffer sized by the matching query. A rejected argument leaves the
// outputs unchanged.
constexpr std::int32_t kRleStateSize = 264;
constexpr std::int32_t kMtfStateSize = 256;
// One size query serves both run-length directions, so the two structs must have the same size as
// the constant it reports.
static_assert(sizeof(QelRleEncodeState) == kRleStateSize && sizeof(QelRleDecodeState) == kRleStateSize);
static_assert(sizeof(QelMtfState) == kMtfStateSize);
// Buffer sizes are computed in 64 bits and compared with these limits before being narrowed to the
// caller's type.
constexpr std::uint64_t kInt32Max = 0x7FFFFFFF;
constexpr std::uint64_t kUint32Max = 0xFFFFFFFF;
}  // namespace

// ---- run-length stage ----

extern "C" QELDC_API QelStatus qelsRLEGetSize_BZ2_8u(int32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    *pSize = kRleStateSize;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeRLEInit_BZ2_8u(QelRleEncodeState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    // The table gathers byte values over all calls until the next init, so a new block needs a
    // fresh init to describe only its own bytes.
    std::memset(pState->inUse, 0, sizeof pState->inUse);
    // -1 lies outside the byte range, so the first input byte can't be taken for the continuation
    // of a run.
    pState->lastByte = -1;
    pState->runLength = 0;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeRLE_BZ2_8u(const uint8_t** ppSrc, int32_t* pSrcLen, uint8_t* pDst,
                                                    int32_t* pDstLen, QelRleEncodeState* pState) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || pDst == nullptr || pDstLen == nullptr || pState == nullptr ||
        *ppSrc == nullptr)
        return qelStatusNullPointer;
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    // The kernel may take only part of the input. Source pointer and length move by what was
    // taken, so the caller can go on with the same state, while pDstLen changes from capacity to
    // bytes written.
    const RleEncodeResult r = rle_encode(*ppSrc, *pSrcLen, pDst, *pDstLen, *pState);
    *ppSrc += r.taken;
    *pSrcLen -= r.taken;
    *pDstLen = r.written;
    return r.status;
}

extern "C" QELDC_API QelStatus qelsEncodeRLEFlush_BZ2_8u(uint8_t* pDst, int32_t* pDstLen,
                                                         QelRleEncodeState* pState) noexcept {
    if (pDst == nullptr || pDstLen == nullptr || pState == nullptr) return qelStatusNullPointer;
    if (*pDstLen < 1) return qelStatusSizeError;
    *pDstLen = 0;
    // In bzip2 four equal bytes are followed by a count of further repeats, and a run still open
    // at the end owes that count. A run of 7 gives 7 - 4 = 3, and a run of exactly 4 gives 0.
    // Shorter runs owe nothing, so the output length stays 0.
    if (pState->runLength >= 4) {
        const auto count = static_cast<uint8_t>(pState->runLength - 4);
        pDst[0] = count;
        // The count byte is block data like the rest, so it must be marked too, or the dictionary
        // built from this table would lack it.
        pState->inUse[count] = 1;
        // With the run closed, a second flush writes nothing.
        pState->runLength = 0;
        *pDstLen = 1;
    }
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsRLEGetInUseTable_8u(uint8_t pInUse[256], QelRleEncodeState* pState) noexcept {
    if (pInUse == nullptr || pState == nullptr) return qelStatusNullPointer;
    // Take this copy after the flush, which can still add a count byte to the table.
    std::memcpy(pInUse, pState->inUse, 256);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsDecodeRLEStateInit_BZ2_8u(QelRleDecodeState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    // No run is open and no repeats are owed, so the first byte decoded starts afresh.
    pState->runByte = -1;
    pState->pending = 0;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsDecodeRLEState_BZ2_8u(const uint8_t** ppSrc, int32_t* pSrcLen, uint8_t** ppDst,
                                                         int32_t* pDstLen, QelRleDecodeState* pState) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || ppDst == nullptr || pDstLen == nullptr || *ppSrc == nullptr ||
        *ppDst == nullptr || pState == nullptr)
        return qelStatusNullPointer;
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    // Unlike the encoder, this advances the destination pointer and leaves the remaining room in
    // pDstLen, so calls can be chained without adjusting either.
    const RleDecodeResult r = rle_decode(*ppSrc, *pSrcLen, *ppDst, *pDstLen, *pState);
    *ppSrc += r.consumed;
    *pSrcLen -= r.consumed;
    *ppDst += r.produced;
    *pDstLen -= r.produced;
    return r.status;
}

extern "C" QELDC_API QelStatus qelsDecodeRLEStateFlush_BZ2_8u(QelRleDecodeState* pState, uint8_t** ppDst,
                                                              uint32_t* pDstLen) noexcept {
    if (pState == nullptr || ppDst == nullptr || pDstLen == nullptr || *ppDst == nullptr)
        return qelStatusNullPointer;
    const uint32_t pending = pState->pending;
    // Writes as many owed repeats as fit: with 10 pending and room for 4, 4 bytes go out, 6 stay
    // in the state and the call reports a short destination. Calling again with more room
    // continues from there. Zero room is allowed.
    const uint32_t k = pending < *pDstLen ? pending : *pDstLen;
    if (k) std::memset(*ppDst, pState->runByte, k);
    pState->pending = pending - k;
    *ppDst += k;
    *pDstLen -= k;
    if (pending > k) return qelStatusDstSizeShort;
    // The run is forgotten only once all its repeats are out, since a resumed flush still needs
    // the byte value.
    pState->runByte = -1;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsReduceDictionary_8u_I(const uint8_t pInUse[256], uint8_t* pSrcDst,
                                                         int32_t srcDstLen, int32_t* pSizeDictionary) noexcept {
    if (pInUse == nullptr || pSrcDst == nullptr || pSizeDictionary == nullptr) return qelStatusNullPointer;
    if (srcDstLen < 1) return qelStatusSizeError;
    *pSizeDictionary = dictionary_size(pInUse);
    // The bytes are replaced in place. Expanding them again takes the same in-use table and the
    // size stored above.
    reduce_dictionary(pInUse, pSrcDst, srcDstLen);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsExpandDictionary_8u_I(const uint8_t pInUse[256], uint8_t* pSrcDst,
                                                         int32_t srcDstLen, int32_t sizeDictionary) noexcept {
    if (pInUse == nullptr || pSrcDst == nullptr) return qelStatusNullPointer;
    if (srcDstLen < 1 || sizeDictionary < 1) return qelStatusSizeError;
    // A size that disagrees with the table is refused before the buffer is touched, because the
    // expansion works in place.
    if (dictionary_size(pInUse) != sizeDictionary) return qelStatusError;
    expand_dictionary(pInUse, pSrcDst, srcDstLen);
    return qelStatusOk;
}

// ---- Burrows-Wheeler transform ----

extern "C" QELDC_API QelStatus qelsBWTFwdGetSize_8u(int32_t len, int32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    const std::uint64_t a = bwt_induced_size(static_cast<std::uint64_t>(len));
    const std::uint64_t b = bwt_doubling_size(static_cast<std::uint64_t>(len));
    // qelsBWTFwd_8u may try the induced sort and then fall back to doubling in the same buffer, so
    // the larger need counts.
    const std::uint64_t size = a > b ? a : b;
    if (size > kInt32Max) return qelStatusSizeError;
    *pSize = static_cast<int32_t>(size);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsBWTFwd_8u(const uint8_t* pSrc, uint8_t* pDst, int32_t len, int32_t* pIndex,
                                             uint8_t* pBuf) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pIndex == nullptr || pBuf == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    const auto n = static_cast<std::uint32_t>(len);
    std::uint32_t index = 0;
    // Small blocks are sorted without the work buffer, though pBuf must still be non-null. For
    // others the induced sort runs under a limit, and when it gives up, doubling sorts the block
    // again from pSrc.
    if (n < kSmallBlock) bwt_small(pSrc, pDst, n, &index);
    else if (!bwt_induced(pSrc, pDst, n, &index, pBuf, SortMode::limited_early))
        bwt_doubling(pSrc, pDst, n, &index, pBuf, true);
    *pIndex = static_cast<int32_t>(index);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsBWTFwdGetBufSize_SelectSort_8u(uint32_t len, uint32_t* pSize,
                                                                  uint32_t mode) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    if (len == 0) return qelStatusSizeError;
    const std::uint64_t a = bwt_induced_size(len), b = bwt_doubling_size(len);
    std::uint64_t size;
    switch (mode) {
        // Modes 0 and 1 run the induced sort alone, mode 2 doubling alone, and mode 3 may run both
        // in turn, so it takes the larger size. Size the buffer with the mode used for sorting.
        case 0:
        case 1: size = a; break;
        case 2: size = b; break;
        case 3: size = a > b ? a : b; break;
        default: return qelStatusOk;
    }
    if (size > kUint32Max) return qelStatusSizeError;
    *pSize = static_cast<uint32_t>(size);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsBWTFwd_SelectSort_8u(const uint8_t* pSrc, uint8_t* pDst, uint32_t len,
                                                        uint32_t* pIndex, uint8_t* pBuf, int32_t mode) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pIndex == nullptr || pBuf == nullptr) return qelStatusNullPointer;
    if (len == 0) return qelStatusSizeError;
    // Below this length the mode has no effect, so even mode 0 can't report an exceeded sort
    // limit.
    if (len < kSmallBlock) {
        bwt_small(pSrc, pDst, len, pIndex);
        return qelStatusOk;
    }
    switch (mode) {
        case 0:
            // Mode 0 has no fallback. When the limited sort gives up, the caller gets a status of
            // its own and can choose another mode.
            if (!bwt_induced(pSrc, pDst, len, pIndex, pBuf, SortMode::limited)) return qelStatusSortLimitExceeded;
            break;
        // The sort runs without a limit here, so its result is not examined.
        case 1: bwt_induced(pSrc, pDst, len, pIndex, pBuf, SortMode::unlimited); break;
        case 2: bwt_doubling(pSrc, pDst, len, pIndex, pBuf, false); break;
        case 3:
            // This is the same pairing as in qelsBWTFwd_8u: a limited attempt first, then doubling
            // over the same buffer.
            if (!bwt_induced(pSrc, pDst, len, pIndex, pBuf, SortMode::limited_early))
                bwt_doubling(pSrc, pDst, len, pIndex, pBuf, true);
            break;
        default: break;
    }
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsBWTInvGetSize_8u(int32_t len, int32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    const std::uint64_t size = bwt_inverse_size(static_cast<std::uint64_t>(len));
    if (size > kInt32Max) return qelStatusSizeError;
    *pSize = static_cast<int32_t>(size);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsBWTInv_8u(const uint8_t* pSrc, uint8_t* pDst, int32_t len, int32_t index,
                                             uint8_t* pBuf) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pBuf == nullptr) return qelStatusNullPointer;
    // The index names the row of the sorted order where the inverse starts, so it must lie within
    // the block.
    if (len < 1 || index < 0 || index >= len) return qelStatusSizeError;
    bwt_inverse(pSrc, pDst, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(index), pBuf);
    return qelStatusOk;
}

// ---- move-to-front and zero-run ----

extern "C" QELDC_API QelStatus qelsMTFGetSize_8u(int32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    *pSize = kMtfStateSize;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsMTFInit_8u(QelMtfState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    // The table starts as the identity, each value at its own position. Encoder and decoder must
    // begin from the same table, or the positions decode to other bytes.
    for (int i = 0; i < 256; ++i) pState->table[i] = static_cast<uint8_t>(i);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsMTFFwd_8u(const uint8_t* pSrc, uint8_t* pDst, int32_t len,
                                             QelMtfState* pState) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    // The table lives in the state, so its order carries over to the next call. Run init again
    // where a new block starts.
    mtf_forward(pSrc, pDst, len, pState->table);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsMTFInv_8u(const uint8_t* pSrc, uint8_t* pDst, int32_t len,
                                             QelMtfState* pState) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    // Use a state separate from the encoder's, started the same way, and feed the data in the
    // order it was encoded.
    mtf_inverse(pSrc, pDst, len, pState->table);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeZ1Z2_BZ2_8u16u(const uint8_t** ppSrc, int32_t* pSrcLen, uint16_t* pDst,
                                                        int32_t* pDstLen, uint32_t* pFreq) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || pDst == nullptr || pDstLen == nullptr || *ppSrc == nullptr ||
        pFreq == nullptr)
        return qelStatusNullPointer;
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    // pDstLen is counted in 16-bit symbols here, not bytes: capacity on entry, symbols written on
    // return.
    const ZeroRunResult r = zero_run_encode(*ppSrc, *pSrcLen, pDst, *pDstLen, pFreq);
    *ppSrc += r.consumed;
    *pSrcLen -= r.consumed;
    *pDstLen = r.written;
    // Input left over decides the status. The source pointer already stands at the first byte not
    // consumed, so the caller can empty dst and continue from there.
    return *pSrcLen > 0 ? qelStatusDstSizeShort : qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsDecodeZ1Z2_BZ2_16u8u(const uint16_t** ppSrc, int32_t* pSrcLen, uint8_t* pDst,
                                                        int32_t* pDstLen) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || pDst == nullptr || pDstLen == nullptr || *ppSrc == nullptr)
        return qelStatusNullPointer;
    if (*pSrcLen < 1 || *pDstLen < 1) return qelStatusSizeError;
    // The roles are swapped: the source is counted in 16-bit symbols and the destination in bytes.
    // As in the encoder, leftover symbols mean that the destination was too short.
    const ZeroRunResult r = zero_run_decode(*ppSrc, *pSrcLen, pDst, *pDstLen);
    *ppSrc += r.consumed;
    *pSrcLen -= r.consumed;
    *pDstLen = r.written;
    return *pSrcLen > 0 ? qelStatusDstSizeShort : qelStatusOk;
}
