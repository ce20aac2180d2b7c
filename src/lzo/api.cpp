// Exported LZO1X entry points: argument checks in order, one kernel call,
// results written back.
#include "core/mem.h"
#include "lzo_internal.h"

namespace {

using qel::lzo::kModeBlock;
using qel::lzo::kModeTable;
using qel::lzo::kStateSize;

// The length test comes first, so a source shorter than three bytes is never read past its end. A
// source that opens with the marker counts as empty whatever follows it, whereas decode_streams
// would go on to a next stream after the marker.
bool starts_with_end_marker(const std::uint8_t* src, std::uint32_t len) noexcept {
    return len >= 3 && src[0] == 0x11 && src[1] == 0 && src[2] == 0;
}

}  // namespace

extern "C" QELDC_API QelStatus qelsEncodeLZOGetSize(QelLzoMethod method, std::uint32_t, std::uint32_t* pSize) noexcept {
    if (pSize == nullptr) return qelStatusNullPointer;
    // A refused method still sets the size to 0; a null pSize is caught before that write.
    if (method > 2) {
        *pSize = 0;
        return qelStatusBadArgument;
    }
    *pSize = kStateSize;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZOInit_8u(QelLzoMethod method, std::uint32_t, QelLzoState* pState) noexcept {
    if (pState == nullptr) return qelStatusNullPointer;
    if (method > 2) return qelStatusBadArgument;
    // Only the leading mode word is written; the table at kTableOffset is left as it is. Method 2
    // selects encode_block, methods 0 and 1 both select encode_table.
    qel::core::store_le32(pState, method == 2 ? kModeBlock : kModeTable);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZO_8u(const std::uint8_t* pSrc, std::uint32_t srcLen, std::uint8_t* pDst,
                                                std::uint32_t* pDstLen, QelLzoState* pState) noexcept {
    if (pState == nullptr || pSrc == nullptr || pDst == nullptr || pDstLen == nullptr) return qelStatusNullPointer;
    // Empty input succeeds before the mode word is looked at, and no end marker is written for it.
    if (srcLen == 0) {
        *pDstLen = 0;
        return qelStatusOk;
    }
    auto* const state = reinterpret_cast<std::uint8_t*>(pState);
    const std::uint32_t mode = qel::core::load_le32(state);
    // The mode word must be one that qelsEncodeLZOInit_8u stores, so that call has to come before
    // the first encode.
    if (mode != kModeTable && mode != kModeBlock) return qelStatusBadArgument;
    std::uint8_t* const table = state + qel::lzo::kTableOffset;
    const qel::lzo::EncodeResult r = mode == kModeTable
                                         ? qel::lzo::encode_table(pSrc, srcLen, pDst, *pDstLen, table)
                                         : qel::lzo::encode_block(pSrc, srcLen, pDst, *pDstLen, table);
    // *pDstLen goes into the kernel and is replaced on return unless the kernel sets keep_len; the
    // status is passed on either way.
    if (!r.keep_len) *pDstLen = static_cast<std::uint32_t>(r.len);
    return r.status;
}

extern "C" QELDC_API QelStatus qelsDecodeLZOSafe_8u(const std::uint8_t* pSrc, std::uint32_t srcLen,
                                                    std::uint8_t* pDst, std::uint32_t* pDstLen) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr) return qelStatusNullPointer;
    if (srcLen == 0 || starts_with_end_marker(pSrc, srcLen)) {
        *pDstLen = 0;
        return qelStatusOk;
    }
    std::size_t out = 0;
    // 0x55 can also open a plain stream, as a run of 85 - 17 = 68 literals, so is_container checks
    // more than that byte: for 2 chunks the third byte must be 0x02 ^ 0x55 = 0x57, and the first
    // chunk must end in the marker.
    const QelStatus st = qel::lzo::is_container(pSrc, srcLen)
                             ? qel::lzo::decode_container(pSrc, srcLen, pDst, *pDstLen, &out)
                             : qel::lzo::decode_streams(pSrc, srcLen, pDst, *pDstLen, &out);
    // On failure *pDstLen keeps the caller's capacity, although pDst may already hold part of the
    // output.
    if (st == qelStatusOk) *pDstLen = static_cast<std::uint32_t>(out);
    return st;
}

// Shares the checking walker: its checks sit on per-instruction margins and
// cost less than any unchecked form that would still have to stay inside
// the caller's buffers on malformed input.
extern "C" QELDC_API QelStatus qelsDecodeLZO_8u(const std::uint8_t* pSrc, std::uint32_t srcLen, std::uint8_t* pDst,
                                                std::uint32_t* pDstLen) noexcept {
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr) return qelStatusNullPointer;
    if (srcLen == 0 || starts_with_end_marker(pSrc, srcLen)) {
        *pDstLen = 0;
        return qelStatusOk;
    }
    std::size_t out = 0;
    QelStatus st;
    if (qel::lzo::is_container(pSrc, srcLen)) {
        st = qel::lzo::decode_container(pSrc, srcLen, pDst, *pDstLen, &out);
    } else if (*pDstLen == 0) {
        // With no capacity a plain stream is not decoded at all: out is still 0, so the call
        // succeeds with length 0. qelsDecodeLZOSafe_8u has no such case and fails at the first
        // literal. Containers are tested earlier, so one that declares a total above 0 still fails
        // here.
        st = qelStatusOk;
    } else {
        st = qel::lzo::decode_streams(pSrc, srcLen, pDst, *pDstLen, &out);
    }
    if (st == qelStatusOk) *pDstLen = static_cast<std::uint32_t>(out);
    return st;
}
