// Exported checksum entry points: the checks in order, then the path the
// feature query picks on this call.
#include "checksum_paths.h"
#include "core/cpu_features.h"
#include "qeldc.h"

using namespace qel::checksum;
using qel::core::get_feature;

// The value at pAdler is both the running checksum and the result, so feeding it back continues
// over the next buffer.
extern "C" QELDC_API QelStatus qelsAdler32_8u(const uint8_t* pSrc, int32_t len, uint32_t* pAdler) noexcept {
    if (!pAdler) return qelStatusNullPointer;
    // A null source is not an error here: it restarts the checksum at 1, the Adler-32 of no bytes,
    // whatever len and the old value were.
    if (!pSrc) {
        *pAdler = 1;
        return qelStatusOk;
    }
    // A length below 1 sums nothing but still stores the reduced halves.
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    *pAdler = get_feature(qel::core::kFeatureAvx2) ? adler32_avx2(*pAdler, pSrc, n) : adler32_sse(*pAdler, pSrc, n);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsCRC32_8u(const uint8_t* pSrc, int32_t len, uint32_t* pCRC) noexcept {
    if (!pSrc || !pCRC) return qelStatusNullPointer;
    // Both checks come before any store, so a failed call leaves *pCRC as it was.
    if (len < 1) return qelStatusSizeError;
    const std::size_t n = static_cast<std::size_t>(len);
    // The stored value is the complement of the register: 0 starts it at 0xFFFFFFFF, and passing a
    // result back recovers the register, so a message may be split across calls.
    const std::uint32_t reg = ~*pCRC;
    *pCRC = ~(get_feature(qel::core::kFeaturePclmul) ? crc32_pclmul(reg, pSrc, n) : crc32_table(reg, pSrc, n));
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsCRC32_BZ2_8u(const uint8_t* pSrc, int32_t len, uint32_t* pCRC) noexcept {
    if (!pSrc || !pCRC) return qelStatusNullPointer;
    if (len < 1) return qelStatusSizeError;
    const std::size_t n = static_cast<std::size_t>(len);
    // Complemented as in qelsCRC32_8u, so here too a first call starts from 0.
    const std::uint32_t reg = ~*pCRC;
    *pCRC = ~(get_feature(qel::core::kFeaturePclmul) ? crc32_bz2_pclmul(reg, pSrc, n)
                                                     : crc32_bz2_table(reg, pSrc, n));
    return qelStatusOk;
}

// Unlike the other two CRCs, this one stores the raw register: for the standard CRC-32C the caller
// starts from 0xFFFFFFFF and complements the final value. The length is unsigned, so only 0 is
// rejected.
extern "C" QELDC_API QelStatus qelsCRC32C_8u(const uint8_t* pSrc, uint32_t len, uint32_t* pCRC) noexcept {
    if (!pSrc || !pCRC) return qelStatusNullPointer;
    if (len == 0) return qelStatusSizeError;
    const std::uint32_t reg = *pCRC;
    // Order matters: with SSE4.2 tested first, a processor reporting both features would never
    // reach the folding path.
    if (get_feature(qel::core::kFeaturePclmul))
        *pCRC = crc32c_pclmul(reg, pSrc, len);
    else if (get_feature(qel::core::kFeatureSse42))
        *pCRC = crc32c_sse42(reg, pSrc, len);
    else
        *pCRC = crc32c_table(reg, pSrc, len);
    return qelStatusOk;
}
