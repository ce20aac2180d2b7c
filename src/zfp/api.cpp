// Exported ZFP entry points: the checks in order, then one call into the
// block coder or the stream state. The decoder's state functions are the
// encoder's under other names.
#include <cstring>

#include "qeldc.h"
#include "zfp_block.h"
#include "zfp_state.h"

using namespace qel::zfp;

namespace {

// Sets up a state for either direction: both position pointers start at buf, no bits are waiting,
// and the four limits take their defaults. Set and SetAccuracy must therefore come after Init,
// because a second Init discards what they stored. Only the pointers are kept, so the stream
// buffer has to outlive the state.
QelStatus init_state(std::uint8_t* buf, std::uint64_t size, QelZfpState* st) noexcept {
    State s{};
    s.id = kStateId;
    s.min_bits = kDefaultMinBits;
    s.max_bits = kDefaultMaxBits;
    s.max_prec = kDefaultMaxPrec;
    s.min_exp = kDefaultMinExp;
    s.bit_count = 0;
    s.bit_buffer = 0;
    s.pos = buf;
    s.start = buf;
    s.end = buf + size;
    store_state(st, s);
    return qelStatusOk;
}

Params params(const State& s) noexcept { return {s.min_bits, s.max_bits, s.max_prec, s.min_exp}; }

// The unbiased exponent field of the tolerance; -10740 when it is not
// greater than 0 or not a number.
std::int32_t accuracy_exp(double tol) noexcept {
    // The negated test also catches NaN, which a plain tol <= 0 would let through.
    if (!(tol > 0)) return kDefaultMinExp;
    std::uint64_t b;
    std::memcpy(&b, &tol, 8);
    // This is the floor of log2 for normal values: 0.001 is 1.024 * 2^-10, so its field is 1013
    // and the result -10. A subnormal gives -1023, infinity 1024.
    return static_cast<std::int32_t>((b >> 52) & 0x7FF) - 1023;
}

}  // namespace

extern "C" QELDC_API QelStatus qelsEncodeZfpGetStateSize_32f(int32_t* pStateSize) noexcept {
    if (!pStateSize) return qelStatusNullPointer;
    *pStateSize = kStateSize;
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeZfpInit_32f(uint8_t* pStream, int32_t streamSize, QelZfpState* pState) noexcept {
    if (!pState || !pStream) return qelStatusNullPointer;
    // The signed size is tested before the cast to 64 bits, where a negative one would turn into a
    // huge length.
    if (streamSize < 1) return qelStatusSizeError;
    return init_state(pStream, static_cast<std::uint64_t>(streamSize), pState);
}

extern "C" QELDC_API QelStatus qelsEncodeZfpInitLong_32f(uint8_t* pStream, uint64_t streamSize,
                                                         QelZfpState* pState) noexcept {
    if (!pState || !pStream) return qelStatusNullPointer;
    if (streamSize == 0) return qelStatusSizeError;
    return init_state(pStream, streamSize, pState);
}

// The limits are stored as given and take effect from the next block. maxBits includes the 9
// header bits of a coded block. Equal minBits and maxBits of at least 9 make each block exactly
// that long, so block i starts at bit i * maxBits.
extern "C" QELDC_API QelStatus qelsEncodeZfpSet_32f(int32_t minBits, int32_t maxBits, int32_t maxPrec, int32_t minExp,
                                                    QelZfpState* pState) noexcept {
    if (!pState) return qelStatusNullPointer;
    // The id is read through pState, so the null test has to come first.
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    State s = load_state(pState);
    s.min_bits = minBits;
    s.max_bits = maxBits;
    s.max_prec = maxPrec;
    s.min_exp = minExp;
    store_state(pState, s);
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeZfpSetAccuracy_32f(double precision, QelZfpState* pState) noexcept {
    if (!pState) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    State s = load_state(pState);
    // Only min_exp changes; the other three limits still apply, and a later Set replaces this
    // value.
    s.min_exp = accuracy_exp(precision);
    store_state(pState, s);
    return qelStatusOk;
}

// Both steps are in bytes, not floats: a tightly packed block has srcStep 16 and srcPlaneStep 64.
extern "C" QELDC_API QelStatus qelsEncodeZfp444_32f(const float* pSrc, int32_t srcStep, int32_t srcPlaneStep,
                                                    QelZfpState* pState) noexcept {
    if (!pSrc || !pState) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    State s = load_state(pState);
    // The writer resumes with the bits left by the previous block, so blocks follow each other
    // without byte alignment.
    BitWriter w{s.bit_buffer, static_cast<unsigned>(s.bit_count), s.pos, s.end};
    const bool ok = encode_block(w, params(s), pSrc, srcStep, srcPlaneStep);
    s.bit_buffer = w.buf;
    s.bit_count = static_cast<std::int32_t>(w.count);
    s.pos = w.pos;
    // Stored even when the block did not fit, so the state then holds the position the writer
    // reached.
    store_state(pState, s);
    return ok ? qelStatusOk : qelStatusStreamExhausted;
}

// Moves the waiting bits into the stream. Call it after the last block and before asking for the
// byte size, which leaves waiting bits out. With nothing waiting it writes nothing, so a repeated
// call is harmless.
extern "C" QELDC_API QelStatus qelsEncodeZfpFlush_32f(QelZfpState* pState) noexcept {
    if (!pState) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    State s = load_state(pState);
    QelStatus st = qelStatusOk;
    if (s.bit_count > 0) {
        // With room for it the whole 64-bit word goes out, so even 5 waiting bits advance pos by 8
        // bytes.
        if (s.end - s.pos >= 8) {
            qel::core::store_le64(s.pos, s.bit_buffer);
            s.pos += 8;
            s.bit_buffer = 0;
            s.bit_count = 0;
        } else {
            // Byte by byte, low byte first, as many as hold the waiting bits.
            while (s.bit_count > 0 && s.pos != s.end) {
                *s.pos++ = static_cast<std::uint8_t>(s.bit_buffer);
                s.bit_buffer >>= 8;
                // The last byte may be only partly filled, hence the stop at 0: 20 bits go 12, 4,
                // 0 and take three bytes.
                s.bit_count = s.bit_count > 8 ? s.bit_count - 8 : 0;
            }
            // With 20 bits and two bytes of room, 4 bits are still waiting here and stay in the
            // state.
            if (s.bit_count > 0) st = qelStatusStreamExhausted;
        }
    }
    store_state(pState, s);
    return st;
}

// Counts bytes already stored, without waiting bits. The result keeps the low 32 bits, so streams
// of 2 GiB or more need the Long form.
extern "C" QELDC_API QelStatus qelsEncodeZfpGetCompressedSize_32f(const QelZfpState* pState, int32_t* pSize) noexcept {
    if (!pState || !pSize) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    const State s = load_state(pState);
    *pSize = static_cast<int32_t>(static_cast<std::uint32_t>(s.pos - s.start));
    return qelStatusOk;
}

extern "C" QELDC_API QelStatus qelsEncodeZfpGetCompressedSizeLong_32f(const QelZfpState* pState,
                                                                      uint64_t* pSize) noexcept {
    if (!pState || !pSize) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    const State s = load_state(pState);
    *pSize = static_cast<std::uint64_t>(s.pos - s.start);
    return qelStatusOk;
}

// Adds the waiting bits to the stored ones: 16 bytes and 5 bits give 133. After a flush the
// padding is counted too.
extern "C" QELDC_API QelStatus qelsEncodeZfpGetCompressedBitSize_32f(const QelZfpState* pState,
                                                                     uint64_t* pBitSize) noexcept {
    if (!pState || !pBitSize) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    const State s = load_state(pState);
    *pBitSize = 8 * static_cast<std::uint64_t>(s.pos - s.start) + static_cast<std::uint64_t>(s.bit_count);
    return qelStatusOk;
}

// Blocks must be read in the order they were written, under the same limits. When the stream runs
// out, pDst is either untouched or, for an empty block whose padding is cut short, filled with
// zeros.
extern "C" QELDC_API QelStatus qelsDecodeZfp444_32f(QelZfpState* pState, float* pDst, int32_t dstStep,
                                                    int32_t dstPlaneStep) noexcept {
    if (!pDst || !pState) return qelStatusNullPointer;
    if (state_id(pState) != kStateId) return qelStatusStateMismatch;
    State s = load_state(pState);
    BitReader r{s.bit_buffer, static_cast<unsigned>(s.bit_count), s.pos, s.end};
    const bool ok = decode_block(r, params(s), pDst, dstStep, dstPlaneStep);
    s.bit_buffer = r.buf;
    s.bit_count = static_cast<std::int32_t>(r.count);
    // State has one pointer type for both directions; the cast only fits the reader's const
    // position back into it.
    s.pos = const_cast<std::uint8_t*>(r.pos);
    store_state(pState, s);
    return ok ? qelStatusOk : qelStatusStreamExhausted;
}

// The decoder's state functions are the encoder's.
extern "C" QELDC_API QelStatus qelsDecodeZfpGetStateSize_32f(int32_t* pStateSize) noexcept {
    return qelsEncodeZfpGetStateSize_32f(pStateSize);
}
extern "C" QELDC_API QelStatus qelsDecodeZfpInit_32f(const uint8_t* pStream, int32_t streamSize,
                                                     QelZfpState* pState) noexcept {
    // Init stores the pointer without writing to the stream, so dropping const is harmless here.
    // Flush does write through it and must not be given a decoder's state.
    return qelsEncodeZfpInit_32f(const_cast<uint8_t*>(pStream), streamSize, pState);
}
extern "C" QELDC_API QelStatus qelsDecodeZfpInitLong_32f(const uint8_t* pStream, uint64_t streamSize,
                                                         QelZfpState* pState) noexcept {
    return qelsEncodeZfpInitLong_32f(const_cast<uint8_t*>(pStream), streamSize, pState);
}
// The limits are not recorded in the stream, so the caller has to pass the encoder's values again.
extern "C" QELDC_API QelStatus qelsDecodeZfpSet_32f(int32_t minBits, int32_t maxBits, int32_t maxPrec, int32_t minExp,
                                                    QelZfpState* pState) noexcept {
    return qelsEncodeZfpSet_32f(minBits, maxBits, maxPrec, minExp, pState);
}
// Only the binary exponent has to agree with the encoder's: 0.001 and 0.0015 both give -10.
extern "C" QELDC_API QelStatus qelsDecodeZfpSetAccuracy_32f(double precision, QelZfpState* pState) noexcept {
    return qelsEncodeZfpSetAccuracy_32f(precision, pState);
}
// The result is how many bytes of the compressed stream the reader has taken in, not the size of
// the floats produced.
extern "C" QELDC_API QelStatus qelsDecodeZfpGetDecompressedSize_32f(const QelZfpState* pState,
                                                                    int32_t* pSize) noexcept {
    return qelsEncodeZfpGetCompressedSize_32f(pState, pSize);
}
extern "C" QELDC_API QelStatus qelsDecodeZfpGetDecompressedSizeLong_32f(const QelZfpState* pState,
                                                                        uint64_t* pSize) noexcept {
    return qelsEncodeZfpGetCompressedSizeLong_32f(pState, pSize);
}
