// Exported entry points of Inflate: the table builder and the inflate loop.
#include "deflate/inflate_internal.h"

using qel::deflate::inflate::InflateIo;

// Both counts are upper limits only, so a smaller alphabet, or none at all, still goes on to
// build_tables, whose status is returned as it is.
extern "C" QELDC_API QelStatus qelsInflateBuildHuffTable(const uint16_t* pLens, uint32_t nLit, uint32_t nDist,
                                                         QelInflateTable* pTbl) noexcept {
    if (pLens == nullptr || pTbl == nullptr) return qelStatusNullPointer;
    if (nLit > 288 || nDist > 30) return qelStatusSizeError;
    return qel::deflate::inflate::build_tables(pLens, nLit, nDist, *pTbl);
}

extern "C" QELDC_API QelStatus qelsInflate_8u(const uint8_t** ppSrc, int32_t* pSrcLen, uint32_t* pCode,
                                              uint32_t* pCodeLenBits, uint32_t winIdx, uint8_t** ppDst,
                                              int32_t* pDstLen, uint32_t dstIdx, int32_t* pMode,
                                              QelInflateTable* pTbl) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || pCode == nullptr || pCodeLenBits == nullptr || ppDst == nullptr ||
        pDstLen == nullptr || pMode == nullptr || pTbl == nullptr)
        return qelStatusNullPointer;
    if (*ppSrc == nullptr || *ppDst == nullptr) return qelStatusNullPointer;
    // The bit count may equal 32, as code is a 32-bit word, and winIdx may equal windowSize.
    if (*pCodeLenBits > 32 || pTbl->windowSize < winIdx) return qelStatusSizeError;

    InflateIo io{*ppSrc, *pSrcLen, *pCode, *pCodeLenBits, winIdx, *ppDst, *pDstLen, dstIdx, *pMode};
    // A kind above 2 skips the loop, so the lines below store back the values just loaded.
    const QelStatus st = pTbl->kind > 2 ? qelStatusDataError : qel::deflate::inflate::inflate_block(io, *pTbl);
    *ppSrc = io.src;
    *pSrcLen = io.src_len;
    *pCode = io.code;
    *pCodeLenBits = io.bits;
    *ppDst = io.dst;
    *pDstLen = io.dst_len;
    // On any other status the caller keeps its old mode, although the pointers, lengths and bit
    // state have already been stored.
    if (st == qelStatusOk) *pMode = io.mode;
    return st;
}
