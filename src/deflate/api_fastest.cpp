// Exported entry points of the fastest Deflate level and its code tables.
#include <cstdint>

#include "fastest_internal.h"
#include "qeldc.h"

using namespace qel::deflate::fastest;

namespace {

// 32768 is the farthest distance a Deflate match can encode.
bool window_ok(std::uint32_t win_size) noexcept { return win_size >= 256 && win_size <= 32768; }
bool hash_ok(std::uint32_t hash_size) noexcept { return hash_size >= 256 && hash_size <= 65536; }

// Shared body of the two encoding entry points. It checks the arguments, copies the caller's
// in-out state into a ParseJob and a BitSink, lets encode work on those, and stores the results
// back. Apart from a rebased source index, an error return leaves the caller's variables as they
// were.
QelStatus fastest_common(const uint8_t** ppSrc, uint32_t* pSrcLen, uint32_t* pSrcIdx, const uint8_t* pWindow,
                         uint32_t winSize, int32_t* pHashHead, uint32_t hashSize, uint16_t* pBitBuf,
                         uint32_t* pBitCount, uint8_t* pDst, uint32_t dstLen, uint32_t* pDstIdx,
                         const uint32_t* pLitCodes, const uint32_t* pDistCodes, const uint8_t* pHeader,
                         uint32_t headerBits, int32_t flush) noexcept {
    // ppSrc is tested first so that *ppSrc can be read at the end of the chain. The code tables
    // and the header are left out because they may be null; they are checked together below.
    if (ppSrc == nullptr || pSrcLen == nullptr || pSrcIdx == nullptr || pWindow == nullptr || pHashHead == nullptr ||
        pBitBuf == nullptr || pBitCount == nullptr || pDst == nullptr || pDstIdx == nullptr || *ppSrc == nullptr)
        return qelStatusNullPointer;
    if (!window_ok(winSize) || !hash_ok(hashSize)) return qelStatusSizeError;
    // At least one free output byte is required. This also keeps dstLen - *pDstIdx from wrapping
    // in the header check further down.
    if (*pDstIdx >= dstLen) return qelStatusSizeError;
    // The two code tables come together or not at all: one without the other, or a header without
    // tables, is a null pointer error. headerBits matters only when a header is given.
    if (pLitCodes != nullptr) {
        if (pDistCodes == nullptr) return qelStatusNullPointer;
        if (pHeader != nullptr && headerBits < 1) return qelStatusSizeError;
    } else if (pDistCodes != nullptr || pHeader != nullptr) {
        return qelStatusNullPointer;
    }

    ParseJob job{*ppSrc, *pSrcLen, *pSrcIdx, pWindow, winSize, pHashHead, hashSize, flush};
    // Has to come before the stream start test, which looks at the index left by the rebase. The
    // new index is stored at once because the checks below can still return an error, and the
    // caller would then be left holding the old one.
    if (needs_rebase(job.index, winSize, job.remaining)) {
        rebase_head(job);
        *pSrcIdx = job.index;
    }

    // With code tables, index 0 marks the start of a stream. Only then is a header required and
    // handed to encode; on later calls a header the caller still passes is ignored.
    const bool stream_start = pLitCodes != nullptr && job.index == 0;
    if (stream_start) {
        if (pHeader == nullptr) return qelStatusNullPointer;
        // The header and the pending bits must fit the room left, not just
        // the capacity, or a destination index above 0 would be overrun.
        const std::uint64_t need = (std::uint64_t{*pBitCount} + headerBits - 3) / 8 + 1;
        // For example, 5 pending bits and a 100-bit header give need = 102 / 8 + 1 = 13. With
        // dstLen 20 and *pDstIdx 8 only 12 bytes are left, so the call ends here before anything
        // is written.
        if (need > std::uint64_t{dstLen} - *pDstIdx) return qelStatusSizeError;
    }

    BitSink sink{pDst, dstLen, *pDstIdx, *pBitBuf, *pBitCount};
    encode(job, sink, pLitCodes, pDistCodes, stream_start ? pHeader : nullptr, headerBits);
    *ppSrc = job.src;
    *pSrcLen = job.remaining;
    *pSrcIdx = job.index;
    *pBitBuf = sink.bit_buf;
    *pBitCount = sink.bit_count;
    *pDstIdx = sink.dst_index;
    // Success does not tell how far the encoder got; the caller reads that from the updated source
    // length and the indices.
    return qelStatusOk;
}

}  // namespace

// pHeader may be null when both code tables are null or the index is above 0.
extern "C" QELDC_API QelStatus qelsDeflateLZ77FastestPrecompHeader_8u(
    const uint8_t** ppSrc, uint32_t* pSrcLen, uint32_t* pSrcIdx, const uint8_t* pWindow, uint32_t winSize,
    int32_t* pHashHead, uint32_t hashSize, uint16_t* pBitBuf, uint32_t* pBitCount, uint8_t* pDst, uint32_t dstLen,
    uint32_t* pDstIdx, const uint32_t* pLitCodes, const uint32_t* pDistCodes, const uint8_t* pHeader,
    uint32_t headerBits, int32_t flush) noexcept {
    return fastest_common(ppSrc, pSrcLen, pSrcIdx, pWindow, winSize, pHashHead, hashSize, pBitBuf, pBitCount, pDst,
                          dstLen, pDstIdx, pLitCodes, pDistCodes, pHeader, headerBits, flush);
}

// Passes no header, so a call with code tables at index 0 returns the null pointer status. Code
// tables can be used here once the index is above 0.
extern "C" QELDC_API QelStatus qelsDeflateLZ77Fastest_8u(const uint8_t** ppSrc, uint32_t* pSrcLen, uint32_t* pSrcIdx,
                                                         const uint8_t* pWindow, uint32_t winSize, int32_t* pHashHead,
                                                         uint32_t hashSize, uint16_t* pBitBuf, uint32_t* pBitCount,
                                                         uint8_t* pDst, uint32_t dstLen, uint32_t* pDstIdx,
                                                         const uint32_t* pLitCodes, const uint32_t* pDistCodes,
                                                         int32_t flush) noexcept {
    return fastest_common(ppSrc, pSrcLen, pSrcIdx, pWindow, winSize, pHashHead, hashSize, pBitBuf, pBitCount, pDst,
                          dstLen, pDstIdx, pLitCodes, pDistCodes, nullptr, 0, flush);
}

// Uses the same ParseJob as the encoding calls but has no sink: it writes the two statistics
// arrays and moves the source position on, so a caller that wants to encode the same data
// afterwards must keep its own copy of the starting pointer, length and index.
extern "C" QELDC_API QelStatus qelsDeflateLZ77FastestGetStat_8u(const uint8_t** ppSrc, uint32_t* pSrcLen,
                                                                uint32_t* pSrcIdx, const uint8_t* pWindow,
                                                                uint32_t winSize, int32_t* pHashHead,
                                                                uint32_t hashSize, uint32_t* pLitStat,
                                                                uint32_t* pDistStat, int32_t flush) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || pSrcIdx == nullptr || pWindow == nullptr || pHashHead == nullptr ||
        *ppSrc == nullptr || pLitStat == nullptr || pDistStat == nullptr)
        return qelStatusNullPointer;
    if (!window_ok(winSize) || !hash_ok(hashSize)) return qelStatusSizeError;
    ParseJob job{*ppSrc, *pSrcLen, *pSrcIdx, pWindow, winSize, pHashHead, hashSize, flush};
    gather_stats(job, pLitStat, pDistStat);
    *ppSrc = job.src;
    *pSrcLen = job.remaining;
    *pSrcIdx = job.index;
    return qelStatusOk;
}

// Turns the gathered statistics into the code tables that the encoding calls take. The status of
// gen_huff_tables is passed through, so a failure there reaches the caller.
extern "C" QELDC_API QelStatus qelsDeflateLZ77FastestGenHuffTable_8u(const uint32_t* pLitStat,
                                                                     const uint32_t* pDistStat, uint32_t* pLitCodes,
                                                                     uint32_t* pDistCodes) noexcept {
    if (pLitStat == nullptr || pDistStat == nullptr || pLitCodes == nullptr || pDistCodes == nullptr)
        return qelStatusNullPointer;
    return gen_huff_tables(pLitStat, pDistStat, pLitCodes, pDistCodes);
}

// There is no capacity argument, so the caller must provide a large enough pHeader. The bit count,
// not the byte count, is what the encoding call expects as headerBits.
extern "C" QELDC_API QelStatus qelsDeflateLZ77FastestGenHeader_8u(const uint32_t* pLitCodes,
                                                                  const uint32_t* pDistCodes, uint8_t* pHeader,
                                                                  uint32_t* pHeaderBytes,
                                                                  uint32_t* pHeaderBits) noexcept {
    if (pLitCodes == nullptr || pDistCodes == nullptr || pHeader == nullptr || pHeaderBytes == nullptr ||
        pHeaderBits == nullptr)
        return qelStatusNullPointer;
    gen_header(pLitCodes, pDistCodes, pHeader, pHeaderBytes, pHeaderBits);
    return qelStatusOk;
}
