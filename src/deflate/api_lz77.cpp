// Exported entry points of the Deflate matchers, the hash helpers and the
// Huffman coder: argument checks in order, one kernel call, results back.
#include <array>
#include <cstring>

#include "deflate_internal.h"

using namespace qel::deflate;

namespace {

// Parameters by level (chain, good, nice, limit). Levels ending in 5..9 are lazy.
constexpr std::array<QelDeflateLZ77Params, 30> kLevels = {{
    {0, 0, 0, 0},       {4, 8, 8, 8},       {4, 16, 16, 9},     {4, 16, 16, 12},    {48, 32, 32, 16},
    {32, 8, 32, 16},    {128, 8, 256, 16},  {144, 8, 256, 16},  {192, 32, 258, 128}, {256, 32, 258, 258},
    {0, 0, 0, 0},       {3, 7, 8, 258},     {3, 8, 16, 258},    {5, 8, 16, 258},    {16, 32, 32, 258},
    {24, 6, 32, 16},    {120, 7, 256, 16},  {140, 7, 256, 16},  {192, 32, 258, 128}, {512, 32, 258, 258},
    {0, 0, 0, 0},       {4, 8, 8, 258},     {4, 16, 16, 258},   {4, 16, 16, 258},   {16, 32, 32, 258},
    {32, 8, 32, 16},    {128, 8, 256, 16},  {144, 8, 256, 16},  {192, 32, 258, 128}, {512, 32, 258, 258},
}};

// Tests the range only. MatchCtx turns the size into a mask by subtracting one, so the caller has
// to pass a power of two for every chain slot to be reachable: 32768 gives the mask 0x7FFF.
constexpr bool win_size_ok(std::uint32_t w) noexcept { return w >= 256 && w <= 32768; }
constexpr bool hash_size_ok(std::uint32_t h) noexcept { return h >= 256 && h <= 65536; }

// Selects both the parameter rules and the kernel in run_matcher.
enum class Matcher { greedy, lazy };

// Common path of the three matcher entry points. The in/out values travel through a local MatchJob
// and are stored only after the kernel returns, so a rejected call leaves all of the caller's data
// as it was.
QelStatus run_matcher(Matcher kind, const std::uint8_t** ppSrc, std::uint32_t* pSrcLen, std::uint32_t* pSrcIndex,
                      const std::uint8_t* pWindow, std::uint32_t winSize, std::int32_t* pHashHead,
                      std::int32_t* pHashPrev, std::uint32_t hashSize, std::uint32_t* pLitStat,
                      std::uint32_t* pDistStat, std::uint8_t* pPairLit, std::uint16_t* pPairDist,
                      std::uint32_t* pPairCap, const QelDeflateLZ77Params* pParams, std::int32_t flush) noexcept {
    // ppSrc has to be tested before *ppSrc, which the left-to-right evaluation ensures. A null
    // source is refused even when the source length is zero.
    if (ppSrc == nullptr || pSrcLen == nullptr || pSrcIndex == nullptr || pWindow == nullptr ||
        pHashHead == nullptr || pHashPrev == nullptr || pLitStat == nullptr || pDistStat == nullptr ||
        pPairLit == nullptr || pPairDist == nullptr || pPairCap == nullptr || *ppSrc == nullptr ||
        pParams == nullptr)
        return qelStatusNullPointer;
    if (!win_size_ok(winSize) || !hash_size_ok(hashSize)) return qelStatusSizeError;
    // The copy makes the checks and the kernel work on the same values.
    const QelDeflateLZ77Params prm = *pParams;
    if (kind == Matcher::greedy) {
        // Zero is a valid chain length for the greedy matcher, and the other three parameters are
        // then not looked at. The all-zero rows of kLevels (levels 0, 10 and 20) depend on this.
        if (prm.chainLength < 0) return qelStatusBadArgument;
        if (prm.chainLength != 0 && (prm.goodLength < 4 || prm.niceLength < 4 || prm.limit < 4))
            return qelStatusBadArgument;
    } else {
        // The lazy matcher has no such exception: it needs a chain of at least one, and the three
        // limits are checked on each call.
        if (prm.chainLength < 1 || prm.goodLength < 4 || prm.niceLength < 4 || prm.limit < 4)
            return qelStatusBadArgument;
    }
    // The initialisers are positional and must follow the field order of MatchJob. Swapping two
    // neighbours of one type, such as pHashHead and pHashPrev, would still compile.
    MatchJob job{*ppSrc, *pSrcLen, *pSrcIndex, pWindow, winSize, pHashHead, pHashPrev, hashSize, pLitStat,
                 pDistStat, pPairLit, pPairDist, *pPairCap, flush};
    if (kind == Matcher::greedy) lz77_greedy(job, prm);
    else lz77_lazy(job, prm);
    *ppSrc = job.src;
    *pSrcLen = job.remaining;
    *pSrcIndex = job.index;
    *pPairCap = job.pair_cap;
    // The kernels return nothing, so this status only says that the arguments were accepted.
    // Progress shows in the stored values: a capacity of 1000 that comes back as 700 means 300
    // pairs were written.
    return qelStatusOk;
}

}  // namespace

extern "C" QELDC_API QelStatus qelsDeflateLZ77Fast_8u(const std::uint8_t** ppSrc, std::uint32_t* pSrcLen,
    std::uint32_t* pSrcIndex, const std::uint8_t* pWindow, std::uint32_t winSize, std::int32_t* pHashHead,
    std::int32_t* pHashPrev, std::uint32_t hashSize, std::uint32_t* pLitStat, std::uint32_t* pDistStat,
    std::uint8_t* pPairLit, std::uint16_t* pPairDist, std::uint32_t* pPairCap, const QelDeflateLZ77Params* pParams,
    std::int32_t flush) noexcept {
    return run_matcher(Matcher::greedy, ppSrc, pSrcLen, pSrcIndex, pWindow, winSize, pHashHead, pHashPrev, hashSize,
                       pLitStat, pDistStat, pPairLit, pPairDist, pPairCap, pParams, flush);
}

// Takes the same arguments as qelsDeflateLZ77Fast_8u but follows the stricter lazy rules, so a
// chainLength of 0 is refused here.
extern "C" QELDC_API QelStatus qelsDeflateLZ77Slow_8u(const std::uint8_t** ppSrc, std::uint32_t* pSrcLen,
    std::uint32_t* pSrcIndex, const std::uint8_t* pWindow, std::uint32_t winSize, std::int32_t* pHashHead,
    std::int32_t* pHashPrev, std::uint32_t hashSize, std::uint32_t* pLitStat, std::uint32_t* pDistStat,
    std::uint8_t* pPairLit, std::uint16_t* pPairDist, std::uint32_t* pPairCap, const QelDeflateLZ77Params* pParams,
    std::int32_t flush) noexcept {
    return run_matcher(Matcher::lazy, ppSrc, pSrcLen, pSrcIndex, pWindow, winSize, pHashHead, pHashPrev, hashSize,
                       pLitStat, pDistStat, pPairLit, pPairDist, pPairCap, pParams, flush);
}

extern "C" QELDC_API QelStatus qelsDeflateLZ77_8u(const std::uint8_t** ppSrc, std::uint32_t* pSrcLen,
    std::uint32_t* pSrcIndex, const std::uint8_t* pWindow, std::uint32_t winSize, std::int32_t* pHashHead,
    std::int32_t* pHashPrev, std::uint32_t hashSize, std::uint32_t* pLitStat, std::uint32_t* pDistStat,
    std::uint8_t* pPairLit, std::uint16_t* pPairDist, std::uint32_t* pPairCap, std::uint32_t level,
    std::int32_t flush) noexcept {
    // Must come before the table lookup, which has rows 0 to 29. It also precedes the pointer
    // checks, so level 30 with null pointers reports a size error.
    if (level > 29) return qelStatusSizeError;
    // The last digit picks the matcher and the tens digit the group of ten rows: level 14 is
    // greedy, while level 26 is lazy and uses {128, 8, 256, 16}.
    const Matcher kind = level % 10 >= 5 ? Matcher::lazy : Matcher::greedy;
    return run_matcher(kind, ppSrc, pSrcLen, pSrcIndex, pWindow, winSize, pHashHead, pHashPrev, hashSize, pLitStat,
                       pDistStat, pPairLit, pPairDist, pPairCap, &kLevels[level], flush);
}

// Any non-zero hashMode, negative ones included, turns on hash4_mode here, whereas
// qelsDeflateDictionarySet_8u does so only from 1 upwards.
extern "C" QELDC_API QelStatus qelsDeflateUpdateHash_8u(const std::uint8_t* pSrc, std::uint32_t pos,
    std::uint32_t len, std::int32_t* pHashHead, std::uint32_t hashSize, std::int32_t* pHashPrev,
    std::uint32_t winSize, std::int32_t hashMode) noexcept {
    if (pSrc == nullptr || pHashHead == nullptr || pHashPrev == nullptr) return qelStatusNullPointer;
    if (!win_size_ok(winSize) || !hash_size_ok(hashSize)) return qelStatusSizeError;
    update_hash(pSrc, pos, len, pHashHead, hashSize, pHashPrev, winSize, hashMode != 0);
    return qelStatusOk;
}

// Places the tail of the dictionary at the start of the window and indexes it from position 0, so
// the hash entries refer to window offsets and not to offsets in pDict.
extern "C" QELDC_API QelStatus qelsDeflateDictionarySet_8u(const std::uint8_t* pDict, std::uint32_t dictLen,
    std::int32_t* pHashHead, std::uint32_t hashSize, std::int32_t* pHashPrev, std::uint8_t* pWindow,
    std::uint32_t winSize, std::int32_t hashMode) noexcept {
    if (pDict == nullptr || pHashHead == nullptr || pHashPrev == nullptr || pWindow == nullptr)
        return qelStatusNullPointer;
    if (!win_size_ok(winSize) || !hash_size_ok(hashSize)) return qelStatusSizeError;
    const bool hash4_mode = hashMode >= 1;
    // Too short to fill even one hash: the call succeeds and leaves the window and both tables
    // untouched.
    if (dictLen < (hash4_mode ? 4u : 3u)) return qelStatusOk;
    // Only the last winSize bytes are kept: 40000 bytes with a 32768-byte window skip the first
    // 7232. With n = 300 in 4-byte mode, update_hash gets a length of 46, room for the 43 start
    // positions 0 to 42.
    const std::uint32_t n = dictLen < winSize ? dictLen : winSize;
    // memmove: a caller may keep the dictionary inside the window buffer.
    std::memmove(pWindow, pDict + (dictLen - n), n);
    // The last 257 positions stay unindexed: the matcher hashes them itself.
    if (n >= 258) update_hash(pWindow, 0, n - 258 + (hash4_mode ? 4u : 3u), pHashHead, hashSize, pHashPrev, winSize,
                              hash4_mode);
    // Also reached when n is below 258, in which case the window has been filled but nothing was
    // indexed.
    return qelStatusOk;
}

// Unlike the matcher calls, this one hands the caller's bit buffer, bit count and output index
// straight to the kernel, with no local copy to store back. No output size is passed, so the
// caller must provide enough room at pDst for all pairCount pairs.
extern "C" QELDC_API QelStatus qelsDeflateHuff_8u(const std::uint8_t* pPairLit, const std::uint16_t* pPairDist,
    std::int32_t pairCount, std::uint16_t* pBitBuf, std::uint32_t* pBitCount, const std::uint32_t* pLitCodes,
    const std::uint32_t* pDistCodes, std::uint8_t* pDst, std::uint32_t* pDstIndex) noexcept {
    if (pPairLit == nullptr || pPairDist == nullptr || pBitBuf == nullptr || pBitCount == nullptr ||
        pLitCodes == nullptr || pDistCodes == nullptr || pDst == nullptr || pDstIndex == nullptr)
        return qelStatusNullPointer;
    huff_encode(pPairLit, pPairDist, pairCount, pBitBuf, pBitCount, pLitCodes, pDistCodes, pDst, pDstIndex);
    return qelStatusOk;
}
