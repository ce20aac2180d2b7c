/*
 * libqeldc: data-compression primitives for x86-64 with SSE4.2.
 *
 * One flat C interface. Every function but qeldcGetLibVersion returns a
 * QelStatus: 0 is success, negative values are errors, positive values are
 * warnings after which the call may be repeated with more room or input.
 *
 * Every function checks, before it reads or writes any data: its pointer
 * arguments in argument order (qelStatusNullPointer), then its lengths and
 * sizes (qelStatusSizeError, as a rule for values below 1), then its other
 * arguments (qelStatusBadArgument or the family's own status). When a check
 * fails nothing is written unless the function's notes name an earlier write.
 * After a warning the in/out lengths describe exactly what was consumed and
 * produced.
 *
 * The library never allocates, opens files, starts threads or keeps mutable
 * global state. Callers own every state and buffer; a state that holds
 * pointers into itself must not be moved or copied after its initialiser.
 * Distinct states and buffers may be used from any number of threads at once.
 *
 * Lengths are signed 32-bit unless a function says otherwise.
 */
#ifndef QELDC_H
#define QELDC_H

#include <stddef.h>
#include <stdint.h>

#if defined(QELDC_BUILDING_LIBRARY)
#define QELDC_API __attribute__((visibility("default")))
#else
#define QELDC_API
#endif

#ifdef __cplusplus
#define QELDC_NOEXCEPT noexcept
extern "C" {
#else
#define QELDC_NOEXCEPT
#endif

/* Status values. No function returns any value outside this list. */
typedef enum QelStatus {
    qelStatusOk = 0,
    /* an encoder filling a fixed destination stopped before the next
       sequence; the destination holds whole sequences for the source
       reported as consumed */
    qelStatusDstLimitReached = 48,
    /* the selectable-sort transform in sort mode 0 exceeded its work limit
       and produced nothing */
    qelStatusSortLimitExceeded = 47,
    /* the destination filled up before the operation was complete */
    qelStatusDstSizeShort = 33,
    /* the source ended before the operation was complete */
    qelStatusSrcSizeShort = 32,
    /* a length-limited Huffman code still exceeds its limit */
    qelStatusFailure = -1,
    /* the input is inconsistent (malformed block, description or size) */
    qelStatusError = -2,
    /* a ZFP bit stream has no more room or no more data */
    qelStatusStreamExhausted = -4,
    /* an argument has an unsupported value (method, level, parameters) */
    qelStatusBadArgument = -5,
    /* a length or size is out of its allowed range */
    qelStatusSizeError = -6,
    /* a required pointer argument is null */
    qelStatusNullPointer = -8,
    /* a state object does not carry the identifier of its kind */
    qelStatusStateMismatch = -13,
    /* a numeric parameter is outside its range */
    qelStatusOutOfRange = -16,
    /* compressed data or a code description is invalid */
    qelStatusDataError = -200,
    /* an LZO stream is malformed, or its output does not fit */
    qelStatusBrokenStream = -214
} QelStatus;

/* The library's static version record. */
typedef struct QelLibraryVersion {
    int32_t major;        /* 2022 */
    int32_t minor;        /* 0 */
    int32_t update;       /* 0 */
    int32_t revision;     /* build revision, 0x131E93B0 */
    char targetCpu[4];    /* "m7" and two zero bytes */
    const char *name;     /* "qelDC SSE4.2 (m7)" */
    const char *version;  /* "2022.0.0 (r0x131e93b0)" */
    const char *buildDate;/* "Sep  4 2024" */
} QelLibraryVersion;

/* Returns the library's constant version record; the same pointer on every
   call. Never fails. */
QELDC_API const QelLibraryVersion *qeldcGetLibVersion(void) QELDC_NOEXCEPT;

/* LZ4 block codec. */

/* LZ4 high-compression encoding. */

/* Inflate: code tables and the inflate loop. */

/* Deflate: LZ77 matching, Huffman coding and the fastest level. */

/* Checksums. */

/* LZO1X. */

/* LZSS. */

/* bzip2 block stages: run-length, transform, move-to-front, zero-run. */

/* bzip2 Huffman coding and block decoding. */

/* ZFP coder for 4x4x4 blocks of floats. */

#ifdef __cplusplus
}
#endif

#endif /* QELDC_H */
