// Exported LZSS entry points: argument checks in order, one kernel call,
// the caller's pointers and lengths advanced by what was consumed and written.
#include "lzss/lzss_internal.h"

using namespace qel::lzss;

namespace {
// The caller's memory is viewed in place as the state, with no copy made, so each entry point
// tests the pointer for null before it comes here.
EncodeState& enc(QelLzssEncodeState* p) noexcept { return *reinterpret_cast<EncodeState*>(p); }
DecodeState& dec(QelLzssDecodeState* p) noexcept { return *reinterpret_cast<DecodeState*>(p); }
}  // namespace

extern "C" QELDC_API QelStatus qelsLZSSGetSize_8u(int32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    *pSize = kStateSize;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZSSInit_8u(QelLzssEncodeState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    // Needed before the first encode call, because the match search follows whatever the head and
    // chain tables hold.
    encode_init(enc(pState));
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZSS_8u(const uint8_t** ppSrc, uint32_t* pSrcLen, uint8_t** ppDst,
                                                uint32_t* pDstLen, QelLzssEncodeState* pState) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || ppDst == nullptr || pDstLen == nullptr || pState == nullptr)
        return qelStatusNullPointer;
    // Tested before the source length, so a call with both lengths zero reports a short
    // destination.
    if (*pDstLen == 0) return qelStatusDstSizeShort;
    if (*pSrcLen == 0) return qelStatusOk;
    std::uint32_t consumed = 0, written = 0;
    // Progress counts even when the status is qelStatusDstSizeShort, so the caller can supply more
    // room and continue. Bits short of a byte stay in the state: three literals from a fresh state
    // make 27 bits, so 3 bytes are written and 3 bits wait.
    const QelStatus st = encode(enc(pState), *ppSrc, *pSrcLen, *ppDst, *pDstLen, consumed, written);
    *ppSrc += consumed;
    *pSrcLen -= consumed;
    *ppDst += written;
    *pDstLen -= written;
    return st;
}

extern "C" QELDC_API QelStatus qelsEncodeLZSSFlush_8u(uint8_t** ppDst, int32_t* pDstLen,
                                                     QelLzssEncodeState* pState) noexcept {
    if (ppDst == nullptr || pDstLen == nullptr || pState == nullptr) return qelStatusNullPointer;
    if (*pDstLen < 1) return qelStatusSizeError;
    std::int32_t written = 0;
    // The last partial byte is padded with zero bits. With 3 bits pending, room for 1 byte writes
    // it yet returns qelStatusDstSizeShort, and a further call returns qelStatusOk with nothing
    // written.
    const QelStatus st = encode_flush(enc(pState), *ppDst, *pDstLen, written);
    *ppDst += written;
    *pDstLen -= written;
    return st;
}

extern "C" QELDC_API QelStatus qelsDecodeLZSSInit_8u(QelLzssDecodeState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    decode_init(dec(pState));
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsDecodeLZSS_8u(const uint8_t** ppSrc, int32_t* pSrcLen, uint8_t** ppDst,
                                                int32_t* pDstLen, QelLzssDecodeState* pState) noexcept {
    if (ppSrc == nullptr || pSrcLen == nullptr || ppDst == nullptr || pDstLen == nullptr || pState == nullptr)
        return qelStatusNullPointer;
    if (*pDstLen < 1) return qelStatusSizeError;
    // A negative source length is treated as an empty source, never read.
    const std::int32_t n = *pSrcLen > 0 ? *pSrcLen : 0;
    std::int32_t consumed = 0, written = 0;
    // An empty source still gets here, since the state may hold an unfinished match or up to 32
    // unread bits.
    const QelStatus st = decode(dec(pState), *ppSrc, n, *ppDst, *pDstLen, consumed, written);
    *ppSrc += consumed;
    *pSrcLen -= consumed;
    *ppDst += written;
    *pDstLen -= written;
    return st;
}
