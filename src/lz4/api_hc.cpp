// Exported entry points of the high-compression LZ4 encoders: argument
// checks in their documented order, the history mode chosen, one kernel call.
#include <cstdint>

#include "core/helpers.h"
#include "lz4/lz4hc_internal.h"
#include "qeldc.h"

using namespace qel;
using lz4::hc::Job;

namespace {

// Covers the structure and both arrays it points to; the || order keeps a null structure from
// being dereferenced.
bool tables_null(const QelLz4HcTables* t) noexcept {
    return t == nullptr || t->pHashTable == nullptr || t->pChainTable == nullptr;
}

// The checks every mode makes after the dictionary length.
QelStatus check_block(const std::uint8_t* pSrc, std::int32_t srcIdx, const std::int32_t* pSrcLen,
                      const std::uint8_t* pDst, const std::int32_t* pDstLen, const QelLz4HcTables* pTables) noexcept {
    // The null checks come first because the next test reads through pSrcLen. The order also
    // decides which status a call with several bad arguments gets.
    if (pSrc == nullptr || pSrcLen == nullptr || pDst == nullptr || pDstLen == nullptr || tables_null(pTables))
        return qelStatusNullPointer;
    if (*pSrcLen < 1) return qelStatusSizeError;
    if (srcIdx < 0) return qelStatusBadArgument;
    return qelStatusOk;
}

// Compares addresses as integers and reads neither buffer, so it can run before pSrc has been
// checked for null.
bool ends_at(const std::uint8_t* dict, std::int32_t dict_len, const std::uint8_t* src) noexcept {
    return reinterpret_cast<std::uintptr_t>(dict) + static_cast<std::uintptr_t>(dict_len) ==
           reinterpret_cast<std::uintptr_t>(src);
}

// Both length pointers are in/out: make_job has already read the input size and capacity from
// them, and here they receive the bytes covered and written, even when the block is incomplete.
// short_status lets each entry point report that case with its own code.
QelStatus run(Job& job, bool external, std::int32_t* pSrcLen, std::int32_t* pDstLen, QelStatus short_status) noexcept {
    const lz4::hc::Result r = external ? lz4::hc::encode_ext(job) : lz4::hc::encode_prefix(job);
    *pSrcLen = r.covered;
    *pDstLen = r.written;
    return r.complete ? qelStatusOk : short_status;
}

// Dereferences pSrcLen, pDstLen and pTables unchecked, so check_block must have succeeded first.
Job make_job(const std::uint8_t* pSrc, std::int32_t srcIdx, const std::int32_t* pSrcLen, std::uint8_t* pDst,
             const std::int32_t* pDstLen, const QelLz4HcTables* pTables, std::int32_t level) noexcept {
    // Value initialisation matters: a prefix run from qelsEncodeLZ4HC_8u never assigns the
    // dictionary fields or limit.
    Job job{};
    job.src = pSrc;
    job.index = srcIdx;
    job.n = *pSrcLen;
    job.dst = pDst;
    job.capacity = *pDstLen;
    job.hash = pTables->pHashTable;
    job.chain = pTables->pChainTable;
    job.level = lz4::hc::map_level(level);
    return job;
}

}  // namespace

// Sizes are reported in bytes, four per entry, while the init function below passes entry counts.
extern "C" QELDC_API QelStatus qelsEncodeLZ4HCHashTableGetSize_8u(std::int32_t* pHashTableSize,
                                                                  std::int32_t* pChainTableSize) noexcept {
    if (pHashTableSize == nullptr || pChainTableSize == nullptr) return qelStatusNullPointer;
    *pHashTableSize = lz4::hc::kHashEntries * 4;
    *pChainTableSize = lz4::hc::kChainEntries * 4;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4HCHashTableInit_8u(QelLz4HcTables* pTables) noexcept {
    if (pTables == nullptr) return qelStatusNullPointer;
    const QelStatus st = core::zero_words32(pTables->pHashTable, lz4::hc::kHashEntries);
    if (st != qelStatusOk) return st;
    return core::zero_words32(pTables->pChainTable, lz4::hc::kChainEntries);
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4HC_8u(const std::uint8_t* pSrc, std::int32_t srcIdx,
                                                  std::int32_t* pSrcLen, std::uint8_t* pDst, std::int32_t* pDstLen,
                                                  QelLz4HcTables* pTables, const std::uint8_t* pDict,
                                                  std::int32_t dictLen, std::int32_t level) noexcept {
    // With a null dictionary dictLen is ignored, even if negative.
    const bool prefix = pDict == nullptr || dictLen == 0;
    // Zero was taken as prefix mode above, so this rejects negative lengths, and does so before
    // any null pointer is reported.
    if (!prefix && dictLen < 1) return qelStatusSizeError;
    // A dictionary that lies directly before pSrc and starts at stream position 0 is ordinary
    // preceding history, so the prefix kernel can serve it.
    const bool joined = !prefix && srcIdx == dictLen && ends_at(pDict, dictLen, pSrc);
    const QelStatus st = check_block(pSrc, srcIdx, pSrcLen, pDst, pDstLen, pTables);
    if (st != qelStatusOk) return st;
    Job job = make_job(pSrc, srcIdx, pSrcLen, pDst, pDstLen, pTables, level);
    if (prefix || joined) return run(job, false, pSrcLen, pDstLen, qelStatusDstSizeShort);
    // The dictionary's last byte is stream position srcIdx - 1.
    job.dict = pDict;
    job.dict_len = dictLen;
    job.dict_end = srcIdx;
    // Stream position of the dictionary's first byte, floored at 0: srcIdx 70000 with dictLen
    // 65536 gives 4464, while srcIdx 100 with dictLen 300 gives 0.
    job.limit = srcIdx > dictLen ? srcIdx - dictLen : 0;
    return run(job, true, pSrcLen, pDstLen, qelStatusDstSizeShort);
}

extern "C" QELDC_API QelStatus qelsEncodeLZ4HCDictLimit_8u(const std::uint8_t* pSrc, std::int32_t srcIdx,
                                                           std::int32_t* pSrcLen, std::uint8_t* pDst,
                                                           std::int32_t* pDstLen, QelLz4HcTables* pTables,
                                                           const std::uint8_t* pDict, std::int32_t dictLen,
                                                           std::int32_t level, std::int32_t dictLimit) noexcept {
    if (pDict != nullptr && dictLen < 0) return qelStatusSizeError;
    const QelStatus st = check_block(pSrc, srcIdx, pSrcLen, pDst, pDstLen, pTables);
    if (st != qelStatusOk) return st;
    Job job = make_job(pSrc, srcIdx, pSrcLen, pDst, pDstLen, pTables, level);
    const bool prefix = pDict == nullptr || dictLen == 0;
    if (prefix || (srcIdx == dictLen && ends_at(pDict, dictLen, pSrc))) {
        // Unlike qelsEncodeLZ4HC_8u, prefix mode here takes its limit from the caller.
        job.limit = dictLimit;
        return run(job, false, pSrcLen, pDstLen, qelStatusDstLimitReached);
    }
    job.dict = pDict;
    job.dict_len = dictLen;
    // dictLimit also selects where the dictionary sits in the stream. With dictLen 1000 and srcIdx
    // 5000, a nonzero value places it at positions 0 to 999, zero at 4000 to 4999.
    if (dictLimit != 0) {
        // The dictionary's first byte is stream position 0.
        job.dict_end = dictLen;
        job.limit = dictLimit;
    } else {
        job.dict_end = srcIdx;
        job.limit = srcIdx > dictLen ? srcIdx - dictLen : 0;
    }
    return run(job, true, pSrcLen, pDstLen, qelStatusDstLimitReached);
}
