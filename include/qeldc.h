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

/*
 * Block format: a series of sequences, each a token (high nibble literal
 * count, low nibble match length minus 4; 15 means more length bytes follow),
 * the literals, a 2-byte little-endian offset (1..65535) and further match
 * length bytes. The last sequence has literals only. Blocks written here end
 * with at least 5 literals and start no match within the last 12 bytes.
 *
 * Decoding stops cleanly when either buffer runs out: the decoders never read
 * at or beyond the source end, outside the dictionary, and never write at or
 * beyond the destination end. Statuses of both decoders:
 *   qelStatusOk            the block was decoded (a single byte left after
 *                          the last match is not consumed);
 *   qelStatusSrcSizeShort  the source is 1 byte long (nothing decoded), or it
 *                          ended inside a sequence, or fewer than 8 bytes
 *                          follow a literal run that does not end it; the
 *                          literals available were copied;
 *   qelStatusDstSizeShort  the destination filled up while the block goes on;
 *                          the bytes produced are final;
 *   qelStatusError         an offset of 0 or one reaching before the allowed
 *                          history (lengths are not written);
 *   qelStatusSizeError     a length below 1 on entry, or a match length above
 *                          2147483647 (lengths are not written).
 * After Ok and the two warnings the in/out lengths are written.
 */

/* Decodes one block of srcLen bytes into pDst. *pDstLen: in the capacity,
   out the bytes produced. Null pointer: qelStatusNullPointer; srcLen < 1 or
   capacity < 1: qelStatusSizeError. Matches may not reach before pDst. */
QELDC_API QelStatus qelsDecodeLZ4_8u(const uint8_t *pSrc, int32_t srcLen, uint8_t *pDst,
                                     int32_t *pDstLen) QELDC_NOEXCEPT;

/* Decodes one block with history. Output begins at pDst + dstIdx; *pSrcLen:
   in the block length, out the bytes consumed; *pDstLen: in the capacity
   counted from pDst + dstIdx, out the bytes produced from there. Modes:
   - pDict null or dictLen 0: no history (as qelsDecodeLZ4_8u);
   - pDict + dictLen == pDst + dstIdx: the dictionary lies directly before
     the output and matches may reach dictLen bytes further back;
   - otherwise an external dictionary: positions count from pDst, the
     dictionary stands for positions 0..dictLen-1, pDst[q] for positions q
     from dictLen on; a match source below position 0 is qelStatusError.
   Checks: pSrc, pSrcLen, pDst, pDstLen null: qelStatusNullPointer; block
   length < 1, capacity < 1, or (external mode) dictLen < 0:
   qelStatusSizeError. */
QELDC_API QelStatus qelsDecodeLZ4Dict_8u(const uint8_t *pSrc, int32_t *pSrcLen, uint8_t *pDst, int32_t dstIdx,
                                         int32_t *pDstLen, const uint8_t *pDict, int32_t dictLen) QELDC_NOEXCEPT;

/* Size in bytes of the hash table the encoders use (16384). */
QELDC_API QelStatus qelsEncodeLZ4HashTableGetSize_8u(int32_t *pHashTableSize) QELDC_NOEXCEPT;

/* Clears a hash table for a source of srcLen bytes: the first 8192 bytes
   below 65536, all 16384 from there. Null: qelStatusNullPointer; srcLen < 1:
   qelStatusSizeError. The encoders clear their table themselves. */
QELDC_API QelStatus qelsEncodeLZ4HashTableInit_8u(uint8_t *pHashTable, int32_t srcLen) QELDC_NOEXCEPT;

/* Encodes srcLen bytes as one independent block; *pDstLen receives its size.
   pDst needs room for 1 + srcLen + (srcLen + 240) / 255 bytes; nothing is
   written beyond the block. The 16384-byte pHashTable is scratch; it is
   cleared first (a null table: qelStatusNullPointer), then: pSrc, pDst,
   pDstLen null: qelStatusNullPointer; srcLen < 1: qelStatusSizeError. */
QELDC_API QelStatus qelsEncodeLZ4_8u(const uint8_t *pSrc, int32_t srcLen, uint8_t *pDst, int32_t *pDstLen,
                                     uint8_t *pHashTable) QELDC_NOEXCEPT;

/* As qelsEncodeLZ4_8u, into a destination of *pDstLen bytes. *pSrcLen: in
   the source length, out the source prefix the block covers; *pDstLen: out
   the bytes written. qelStatusOk when the whole source is covered,
   qelStatusDstSizeShort when only a prefix fits (the block is complete and
   decodable for that prefix). Checks: pSrcLen null, then the table is
   cleared, then pHashTable, pSrc, pDst, pDstLen null: qelStatusNullPointer;
   source length < 1, capacity < 1: qelStatusSizeError. */
QELDC_API QelStatus qelsEncodeLZ4Safe_8u(const uint8_t *pSrc, int32_t *pSrcLen, uint8_t *pDst, int32_t *pDstLen,
                                         uint8_t *pHashTable) QELDC_NOEXCEPT;

/* Faster parse that searches fewer positions as acceleration grows; with
   acceleration 1 it is exactly qelsEncodeLZ4_8u. Otherwise: pSrc, pDst,
   pDstLen, pHashTable null: qelStatusNullPointer; srcLen < 1:
   qelStatusSizeError; acceleration < 1: qelStatusOutOfRange; then the table
   is cleared. Room as for qelsEncodeLZ4_8u. */
QELDC_API QelStatus qelsEncodeLZ4Fast_8u(const uint8_t *pSrc, int32_t srcLen, uint8_t *pDst, int32_t *pDstLen,
                                         uint8_t *pHashTable, int32_t acceleration) QELDC_NOEXCEPT;

/* Clears a dictionary hash table (4096 32-bit entries, 16384 bytes) for a
   new stream. Null: qelStatusNullPointer; len < 1: qelStatusSizeError (len
   has no other effect). */
QELDC_API QelStatus qelsEncodeLZ4DictHashTableInit_8u(int32_t *pHashTable, int32_t len) QELDC_NOEXCEPT;

/* Remembers positions 0, 3, 6, ... of a dictionary of dictLen bytes in the
   table (nothing below 9 bytes); the table is not cleared first. Checks:
   pDict, pHashTable null: qelStatusNullPointer; dictLen < 1:
   qelStatusSizeError. */
QELDC_API QelStatus qelsEncodeLZ4LoadDict_8u(int32_t *pHashTable, const uint8_t *pDict, int32_t dictLen) QELDC_NOEXCEPT;

/* Encodes one block of a stream. srcIdx is the stream position of pSrc[0];
   the table keeps remembered stream positions from call to call (a srcIdx of
   0 or less clears it, a larger one first limits its entries to srcIdx - 1;
   this happens before the other checks; a null table: qelStatusNullPointer).
   History mode (pDict null or dictLen 0, or srcIdx == dictLen with the
   dictionary ending at pSrc): matches reach the stream bytes before pSrc,
   which must lie there unchanged (decode in prefix mode). External mode
   otherwise: matches reach the dictionary, which stands for the stream
   positions just before srcIdx (decode in external mode with dstIdx ==
   dictLen). Checks after the table: dictLen < 0 (with a dictionary):
   qelStatusSizeError; pSrc, pDst, pDstLen, pHashTable null:
   qelStatusNullPointer; srcLen < 1: qelStatusSizeError; srcIdx < 0:
   qelStatusBadArgument. Room as for qelsEncodeLZ4_8u. */
QELDC_API QelStatus qelsEncodeLZ4Dict_8u(const uint8_t *pSrc, int32_t srcIdx, int32_t srcLen, uint8_t *pDst,
                                         int32_t *pDstLen, int32_t *pHashTable, const uint8_t *pDict,
                                         int32_t dictLen) QELDC_NOEXCEPT;

/* As qelsEncodeLZ4Dict_8u into a destination of *pDstLen bytes; *pSrcLen:
   in the block length, out the prefix covered; *pDstLen: out the bytes
   written. The table is limited to srcIdx (not srcIdx - 1) first. Returns
   qelStatusOk or qelStatusDstSizeShort (the block is complete and decodable
   for the prefix reported). Null checks then include pSrcLen; capacity < 1:
   qelStatusSizeError. */
QELDC_API QelStatus qelsEncodeLZ4DictSafe_8u(const uint8_t *pSrc, int32_t srcIdx, int32_t *pSrcLen, uint8_t *pDst,
                                             int32_t *pDstLen, int32_t *pHashTable, const uint8_t *pDict,
                                             int32_t dictLen) QELDC_NOEXCEPT;

/* LZ4 high-compression encoding. */

/*
 * Hash-chain encoders writing the LZ4 block format above. Positions count in
 * one stream coordinate: the block's first byte has stream position srcIdx.
 * The tables keep the stream between calls: initialise them once, then
 * encode the blocks of a stream in increasing srcIdx, keeping every byte the
 * tables refer to (earlier blocks, the prefix, the dictionary) unchanged. The
 * level sets the chain entries examined per search, 2^(level-1): level 0 and
 * levels above 9 mean 9, levels below 1 mean 1.
 *
 * History modes:
 *   - prefix: no dictionary (pDict null or dictLen 0), or a dictionary of
 *     srcIdx bytes ending at pSrc: matches may reach the memory before pSrc
 *     (stream position q lies at pSrc - srcIdx + q);
 *   - external dictionary: the dictionary's last byte is stream position
 *     srcIdx - 1; matches may reach its bytes (never before stream position
 *     max(1, srcIdx - dictLen)) and run from it on into the block. Such a
 *     block decodes with the dictionary placed before the output.
 * Every match lies inside the block, the prefix or the dictionary and has an
 * offset of 1 to 65534; stream position 0 is never a match source.
 */
typedef struct QelLz4HcTables {
    uint32_t *pHashTable;  /* 32768 entries: latest stream position per hash, 0 for none */
    uint32_t *pChainTable; /* 65536 entries: the previous position of the same hash, at pos mod 65536 */
} QelLz4HcTables;

/* Writes the table sizes in bytes: 131072 (hash) and 262144 (chain).
   qelStatusNullPointer if either pointer is null. */
QELDC_API QelStatus qelsEncodeLZ4HCHashTableGetSize_8u(int32_t *pHashTableSize,
                                                      int32_t *pChainTableSize) QELDC_NOEXCEPT;

/* Clears both tables for a new stream. qelStatusNullPointer if pTables or its
   hash table pointer is null (nothing cleared), or if its chain table pointer
   is null (the hash table has been cleared). */
QELDC_API QelStatus qelsEncodeLZ4HCHashTableInit_8u(QelLz4HcTables *pTables) QELDC_NOEXCEPT;

/* Encodes the block pSrc[0..*pSrcLen) into pDst (capacity *pDstLen).
   On return *pSrcLen holds the block bytes covered and *pDstLen the bytes
   written. Checks: pDict null or dictLen 0 is prefix mode; dictLen < 0:
   qelStatusSizeError; then pSrc, pSrcLen, pDst, pDstLen, pTables or a table
   pointer null: qelStatusNullPointer; *pSrcLen < 1: qelStatusSizeError;
   srcIdx < 0: qelStatusBadArgument.
   Returns qelStatusOk with the whole block, or qelStatusDstSizeShort when the
   next sequence or the final literal run does not fit: the destination then
   holds whole sequences (no final literal run) covering *pSrcLen bytes.
   Either encode the rest (pSrc + *pSrcLen at srcIdx + *pSrcLen, same
   tables; the two outputs joined are one block for the whole), or encode
   again with more room on cleared tables: positions the stopped call entered
   are not candidates again. A complete block never needs more than the
   all-literal block, 1 + n + (n + 240) / 255 bytes. */
QELDC_API QelStatus qelsEncodeLZ4HC_8u(const uint8_t *pSrc, int32_t srcIdx, int32_t *pSrcLen, uint8_t *pDst,
                                      int32_t *pDstLen, QelLz4HcTables *pTables, const uint8_t *pDict,
                                      int32_t dictLen, int32_t level) QELDC_NOEXCEPT;

/* As qelsEncodeLZ4HC_8u, returning qelStatusDstLimitReached where that
   returns qelStatusDstSizeShort, with one more argument: dictLimit, the
   lowest stream position a match may come from. dictLimit 0 keeps the
   placement above; a nonzero dictLimit places the dictionary's first byte at
   stream position 0 (it then ends at stream position dictLen; positions from
   there up to srcIdx are never referenced unless they lie before pSrc in
   prefix mode). Checks: pDict non-null with dictLen < 0: qelStatusSizeError;
   then the pointers, *pSrcLen and srcIdx as above. */
QELDC_API QelStatus qelsEncodeLZ4HCDictLimit_8u(const uint8_t *pSrc, int32_t srcIdx, int32_t *pSrcLen,
                                               uint8_t *pDst, int32_t *pDstLen, QelLz4HcTables *pTables,
                                               const uint8_t *pDict, int32_t dictLen, int32_t level,
                                               int32_t dictLimit) QELDC_NOEXCEPT;

/* Inflate: code tables and the inflate loop. */

/* Decoding tables, history-window description and saved position of one
   Deflate block. The caller allocates it (no initialiser), fills window and
   windowSize, builds the tables with qelsInflateBuildHuffTable or sets kind
   to 0 for the fixed code, and leaves codeTable and saved alone until the
   block is decoded. */
typedef struct QelInflateTable {
    uint8_t *window;      /* circular history of earlier output, or NULL;
                             only read by qelsInflate_8u */
    uint32_t windowSize;  /* bytes in window, a power of two */
    uint32_t kind;        /* 0 fixed code (built-in table), 1 two-level,
                             2 single-level tables; others are invalid */
    uint32_t saved[4];    /* half-decoded element, owned by qelsInflate_8u */
    uint32_t maxLitLen;   /* kind 2: longest literal/length code (<= 11) */
    uint32_t maxDistLen;  /* kind 2: longest distance code (<= 10), 0 if none */
    uint8_t codeTable[7168]; /* the tables of the current kind */
} QelInflateTable;

/* Builds the decoding tables of one dynamic Deflate block.
   pLens: nLit literal/length code lengths (symbols 0..nLit-1) followed at
   once by nDist distance code lengths, each 0..15. nLit <= 288, nDist <= 30.
   pTbl: kind, maxLitLen, maxDistLen and codeTable are written; window,
   windowSize and saved are not touched.
   Kind 2 is chosen when no literal/length code is longer than 11 bits and no
   distance code longer than 10 bits, kind 1 otherwise.
   Returns qelStatusNullPointer (pLens or pTbl null), qelStatusSizeError
   (nLit > 288 or nDist > 30), qelStatusDataError (no literal/length code;
   a code that is over-subscribed or incomplete, except one single code of
   length 1; a kind-2 code without end-of-block symbol; a length above 15),
   else qelStatusOk. After an error the table must be rebuilt before use.
   Symbols 286 and 287 and codes of an incomplete code decode as invalid
   data (qelStatusDataError from qelsInflate_8u). */
QELDC_API QelStatus qelsInflateBuildHuffTable(const uint16_t *pLens, uint32_t nLit, uint32_t nDist,
                                              QelInflateTable *pTbl) QELDC_NOEXCEPT;

/* Decodes the Huffman-coded data of one Deflate block, resumable at any bit.
   ppSrc/pSrcLen: source position and bytes remaining, advanced past the
   bytes moved into the bit buffer (whole unused bytes may be handed back).
   pCode/pCodeLenBits: bit buffer (next stream bit is bit 0; count 0..32),
   shared with the caller's own header parsing.
   winIdx: where the next output byte would be stored in pTbl->window
   (0..windowSize); the byte at distance d before it is at
   (winIdx - d) mod windowSize.
   ppDst/pDstLen: destination position and room, advanced past the bytes
   written. Room past the bytes produced may be used as scratch.
   dstIdx: bytes of the same output buffer before *ppDst that matches may
   copy from; farther distances read the window.
   pMode: on entry 2 resumes the element saved in pTbl->saved, any other
   value starts a new element. On return 0: end of block decoded; 1: source
   ran out between elements; 2: stopped inside an element (saved), call
   again with mode 2 and more source or room. Unchanged on error.
   Returns qelStatusNullPointer (a pointer argument, *ppSrc or *ppDst null),
   qelStatusSizeError (bit count > 32, winIdx > windowSize),
   qelStatusDataError (table kind > 2 or invalid kind-2 longest lengths, an
   invalid code, a distance that reaches before the output buffer with no
   window or beyond the window, a saved element that is not valid with mode
   2; bytes before the bad element stay written, the position is not
   resumable), else qelStatusOk (end of block, end of source or end of
   room). */
QELDC_API QelStatus qelsInflate_8u(const uint8_t **ppSrc, int32_t *pSrcLen, uint32_t *pCode, uint32_t *pCodeLenBits,
                                   uint32_t winIdx, uint8_t **ppDst, int32_t *pDstLen, uint32_t dstIdx,
                                   int32_t *pMode, QelInflateTable *pTbl) QELDC_NOEXCEPT;

/* Deflate: LZ77 matching, Huffman coding and the fastest level. */

/*
 * The Deflate primitives work for a front end that owns the stream: the
 * history window, the hash tables and the block under construction.
 *
 * Positions: every stream byte has a signed 32-bit position. srcIndex is the
 * position of the first source byte; earlier positions are history, read at
 * window + (p - srcIndex). Matches may run from the history into the source,
 * so keep history and source in one buffer and pass window == source.
 * Hash tables (caller-allocated, signed 32-bit positions): head has hashSize
 * entries, chain has winSize entries indexed by p & (winSize - 1). Fill both
 * with -winSize (or -32768) before the first call of a stream.
 *
 * Symbol tables are arrays of 4-byte entries (uint32_t): the low 16 bits (the
 * first half in memory) hold a count (statistics) or a code in transmission
 * order, that is bit-reversed (code tables); the high 16 bits hold the code
 * length (code tables) and are left untouched by the statistics.
 * Literal/length tables have 286 entries, distance tables 30.
 *
 * Pairs: pairLit[i] is the literal, or the match length - 3 (0..255);
 * pairDist[i] is 0 for a literal, else the match distance.
 */

/* Parameters of the greedy and lazy matchers, in this order. */
typedef struct QelDeflateLZ77Params {
    int32_t chainLength; /* candidates examined per position; greedy: 0
                            selects the single-probe mode (3-byte rolling
                            hash, no chain table); lazy: at least 1 */
    int32_t goodLength;  /* greedy: a candidate of at least this length
                            (counted over its first 16 bytes) cuts the rest of
                            the chain to a quarter, once; lazy: a pending
                            match this long searches a quarter of the chain */
    int32_t niceLength;  /* stop searching once the best match is this long */
    int32_t limit;       /* greedy: matches up to this length get their inner
                            positions inserted into the hash tables; lazy: a
                            pending match this long is taken without looking
                            at the next position */
} QelDeflateLZ77Params;

/* Greedy matcher with caller-given parameters.
   ppSrc/pSrcLen/pSrcIndex: source position, bytes remaining and position of
   the first source byte; all three advance by the bytes consumed (the index
   may instead be rebased near 2^31, together with every table entry).
   pWindow: end of the history (see above); winSize 256..32768 and hashSize
   256..65536, powers of two. pLitStat/pDistStat: 16-bit counts incremented
   for every pair written (they wrap; end-of-block is not counted).
   pPairLit/pPairDist: pairs written from index 0; pPairCap: capacity on
   entry, reduced by the pairs written. flush 0 or 1 keeps up to 261 bytes
   unconsumed for the next call; 2 or more consumes the source to its end
   (the last 3 bytes, 2 in single-probe mode, as literals).
   Returns qelStatusNullPointer (any pointer, or *ppSrc, null),
   qelStatusSizeError (winSize or hashSize out of range), qelStatusBadArgument
   (chainLength < 0, or chainLength > 0 with any other value below 4), else
   qelStatusOk: a full pair buffer or an exhausted source is seen from the
   counts. */
QELDC_API QelStatus qelsDeflateLZ77Fast_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint32_t *pSrcIndex,
    const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, int32_t *pHashPrev, uint32_t hashSize,
    uint32_t *pLitStat, uint32_t *pDistStat, uint8_t *pPairLit, uint16_t *pPairDist, uint32_t *pPairCap,
    const QelDeflateLZ77Params *pParams, int32_t flush) QELDC_NOEXCEPT;

/* Lazy matcher with caller-given parameters; arguments as for
   qelsDeflateLZ77Fast_8u. A match found at one position is kept pending
   while the next position is searched; the pending result is always written
   out before the call returns, so it needs a pair capacity of 2 to work
   lazily (with capacity 1, or at most 261 bytes left, it matches greedily).
   qelStatusBadArgument: chainLength < 1 or any other value below 4. */
QELDC_API QelStatus qelsDeflateLZ77Slow_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint32_t *pSrcIndex,
    const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, int32_t *pHashPrev, uint32_t hashSize,
    uint32_t *pLitStat, uint32_t *pDistStat, uint8_t *pPairLit, uint16_t *pPairDist, uint32_t *pPairCap,
    const QelDeflateLZ77Params *pParams, int32_t flush) QELDC_NOEXCEPT;

/* Matcher by level 0..29 (arguments as above, the level in place of the
   parameters). Levels ending in 5..9 run the lazy matcher, the others the
   greedy one; 0, 10 and 20 the single-probe mode. Parameters (chain, good,
   nice, limit) by level:
      0 0,0,0,0      10 0,0,0,0       20 0,0,0,0
      1 4,8,8,8      11 3,7,8,258     21 4,8,8,258
      2 4,16,16,9    12 3,8,16,258    22 4,16,16,258
      3 4,16,16,12   13 5,8,16,258    23 4,16,16,258
      4 48,32,32,16  14 16,32,32,258  24 16,32,32,258
      5 32,8,32,16   15 24,6,32,16    25 32,8,32,16
      6 128,8,256,16 16 120,7,256,16  26 128,8,256,16
      7 144,8,256,16 17 140,7,256,16  27 144,8,256,16
      8 192,32,258,128 18 192,32,258,128 28 192,32,258,128
      9 256,32,258,258 19 512,32,258,258 29 512,32,258,258
   The level is checked first: above 29 gives qelStatusSizeError before any
   other check. */
QELDC_API QelStatus qelsDeflateLZ77_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint32_t *pSrcIndex,
    const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, int32_t *pHashPrev, uint32_t hashSize,
    uint32_t *pLitStat, uint32_t *pDistStat, uint8_t *pPairLit, uint16_t *pPairDist, uint32_t *pPairCap,
    uint32_t level, int32_t flush) QELDC_NOEXCEPT;

/* Inserts the positions pos .. pos + len - 4 (4-byte hash, hashMode != 0:
   head and chain) or pos .. pos + len - 3 (rolling hash, hashMode == 0: head
   only) of pSrc into the hash tables, without matching. Fewer than 4 (3)
   bytes: nothing changes. qelStatusNullPointer: pSrc, pHashHead or pHashPrev
   null; qelStatusSizeError: hashSize or winSize out of range. */
QELDC_API QelStatus qelsDeflateUpdateHash_8u(const uint8_t *pSrc, uint32_t pos, uint32_t len, int32_t *pHashHead,
    uint32_t hashSize, int32_t *pHashPrev, uint32_t winSize, int32_t hashMode) QELDC_NOEXCEPT;

/* Preset dictionary: copies the last n = min(dictLen, winSize) bytes of pDict
   to pWindow (which needs winSize bytes plus room for the source after them)
   and, when n >= 258, inserts positions 0 .. n - 258 into the hash tables
   (hashMode >= 1: 4-byte hash, <= 0: rolling hash). Then compress with source
   index n and the source at pWindow + n. A dictionary shorter than 4 bytes
   (3 for the rolling hash) is ignored (qelStatusOk).
   qelStatusNullPointer: pDict, pHashHead, pHashPrev or pWindow null;
   qelStatusSizeError: hashSize or winSize out of range. */
QELDC_API QelStatus qelsDeflateDictionarySet_8u(const uint8_t *pDict, uint32_t dictLen, int32_t *pHashHead,
    uint32_t hashSize, int32_t *pHashPrev, uint8_t *pWindow, uint32_t winSize, int32_t hashMode) QELDC_NOEXCEPT;

/* Huffman-codes pairs into the data of a Deflate block (no block header, no
   end-of-block code: the caller writes those through the same bit buffer).
   pBitBuf/pBitCount: pending bits, least significant first; the count may be
   up to 16 on entry and is 0..7 on return, with no bits set above it.
   pLitCodes/pDistCodes: code tables (code, length 1..16) for every symbol the
   pairs use. Bytes are written from pDst[*pDstIndex]; the index advances.
   Room: the caller provides (*pBitCount + total bits of the pairs) / 8 bytes
   after the index; a pair takes at most 50 bits (16 + 5 for the length,
   16 + 13 for the distance). qelStatusNullPointer: any pointer null. */
QELDC_API QelStatus qelsDeflateHuff_8u(const uint8_t *pPairLit, const uint16_t *pPairDist, int32_t pairCount,
    uint16_t *pBitBuf, uint32_t *pBitCount, const uint32_t *pLitCodes, const uint32_t *pDistCodes,
    uint8_t *pDst, uint32_t *pDstIndex) QELDC_NOEXCEPT;

/*
 * Fastest level: a single-probe greedy parse (head table only, 4-byte
 * CRC-32C hash) coded in one pass straight into Deflate bits. A front end
 * gathers statistics over a sample with qelsDeflateLZ77FastestGetStat_8u,
 * builds tables and a header once with qelsDeflateLZ77FastestGenHuffTable_8u
 * and qelsDeflateLZ77FastestGenHeader_8u (every symbol gets a code, so the
 * tables code any later data), and codes block after block with
 * qelsDeflateLZ77FastestPrecompHeader_8u / qelsDeflateLZ77Fastest_8u, or with
 * the fixed code. Positions, window, head table and rebasing are as for the
 * matchers above; the chain table is not used. Without a final flush the
 * parse keeps the last 258 source bytes for the next call.
 */

/* Codes the source into Deflate bits with the code tables pLitCodes (286
   entries) and pDistCodes (30), or with the fixed code when both are null.
   Writes neither block headers nor the end-of-block code: the caller writes
   the 3 block-type bits (final flag, type) into the bit buffer before the
   first call of a block and the end-of-block code after the last.
   At the start of a stream with tables (*pSrcIndex == 0) the precomputed
   header pHeader of headerBits bits is written first from its bit 3 on (its
   first 3 bits are the caller's, already pending); a short stream (source
   index + length <= 258) with tables always codes its first byte, so the
   header is written once.
   pBitBuf/pBitCount: pending bits, least significant first (at most 16);
   on return fewer than 8 unless the room ran out. Output goes to pDst (the
   next byte to write; the caller advances it by the bytes written);
   dstLen is the capacity and *pDstIdx the bytes already written against
   it, so the room is dstLen - *pDstIdx; *pDstIdx advances. When the room runs
   out the coder stops before the element that would not fit (its bits would
   not fit the bit buffer), consuming only what it coded; with fewer than 4
   bytes of room left matches are coded as literals. A room of 2 bytes per
   source byte plus 8 (plus the header) always suffices. Bytes of the room
   after the final *pDstIdx may be overwritten (the coder stores 8 bytes at
   a time while it can).
   flush 0 or 1: up to 258 bytes stay unconsumed; 2 or more codes the source
   to its last byte (the last 3 as literals).
   Checks in order: ppSrc, pSrcLen, pSrcIdx, pWindow, pHashHead, pBitBuf,
   pBitCount, pDst, pDstIdx or *ppSrc null: qelStatusNullPointer; winSize
   outside 256..32768, hashSize outside 256..65536 or *pDstIdx >= dstLen:
   qelStatusSizeError; pLitCodes given with pDistCodes null, or pLitCodes
   null with pDistCodes or pHeader given: qelStatusNullPointer; a header of
   0 bits: qelStatusSizeError. Then the head table and index are rebased if
   due (written even if a later check fails). At the start of a stream with
   tables: no header is qelStatusNullPointer, and a room below
   (*pBitCount + headerBits - 3) / 8 + 1 bytes is qelStatusSizeError.
   Otherwise qelStatusOk. */
QELDC_API QelStatus qelsDeflateLZ77FastestPrecompHeader_8u(const uint8_t **ppSrc, uint32_t *pSrcLen,
    uint32_t *pSrcIdx, const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, uint32_t hashSize,
    uint16_t *pBitBuf, uint32_t *pBitCount, uint8_t *pDst, uint32_t dstLen, uint32_t *pDstIdx,
    const uint32_t *pLitCodes, const uint32_t *pDistCodes, const uint8_t *pHeader, uint32_t headerBits,
    int32_t flush) QELDC_NOEXCEPT;

/* qelsDeflateLZ77FastestPrecompHeader_8u without a header: it continues a
   stream with tables, or codes with the fixed code from anywhere (a stream
   with tables cannot start here: qelStatusNullPointer). */
QELDC_API QelStatus qelsDeflateLZ77Fastest_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint32_t *pSrcIdx,
    const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, uint32_t hashSize, uint16_t *pBitBuf,
    uint32_t *pBitCount, uint8_t *pDst, uint32_t dstLen, uint32_t *pDstIdx, const uint32_t *pLitCodes,
    const uint32_t *pDistCodes, int32_t flush) QELDC_NOEXCEPT;

/* Runs the fastest level's parse and only counts the symbols it would emit:
   pLitStat (286) and pDistStat (30) are 32-bit counts, incremented, never
   cleared. Source, index and head table advance as in the coder (no
   rebasing here). With flush 2 or more, once fewer than 259 bytes are left,
   one more element is parsed and every later byte counted as a literal.
   With flush 0 and the fixed code the counts equal what the coder emits.
   qelStatusNullPointer: ppSrc, pSrcLen, pSrcIdx, pWindow, pHashHead, *ppSrc,
   pLitStat or pDistStat null; qelStatusSizeError: winSize or hashSize out
   of range. */
QELDC_API QelStatus qelsDeflateLZ77FastestGetStat_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint32_t *pSrcIdx,
    const uint8_t *pWindow, uint32_t winSize, int32_t *pHashHead, uint32_t hashSize, uint32_t *pLitStat,
    uint32_t *pDistStat, int32_t flush) QELDC_NOEXCEPT;

/* Builds canonical code tables for all 286 literal/length and 30 distance
   symbols from 32-bit counts (symbols never seen get codes too): Huffman
   lengths, with every count raised by 1, 2, ... until the literal/length
   code fits 15 bits and the distance code 9 bits. Entries as described
   above. qelStatusNullPointer: any pointer null; qelStatusFailure: a code
   still exceeds its limit after 4096 attempts (the tables are filled
   anyway and should not be used); else qelStatusOk. */
QELDC_API QelStatus qelsDeflateLZ77FastestGenHuffTable_8u(const uint32_t *pLitStat, const uint32_t *pDistStat,
    uint32_t *pLitCodes, uint32_t *pDistCodes) QELDC_NOEXCEPT;

/* Writes the dynamic block header for the lengths of two code tables
   (286 and 30 entries, lengths 0..15, at least one nonzero; a longer length
   is sent as 15): final flag 1, type 2, HLIT 29, HDIST 29, HCLEN, the
   code-length code (limited to 7 bits) and the run-length coded lengths.
   pHeader receives at most 563 bytes (the last one zero-padded),
   *pHeaderBytes = (bits + 7) / 8 and *pHeaderBits the length in bits.
   qelStatusNullPointer: any pointer null; else qelStatusOk. */
QELDC_API QelStatus qelsDeflateLZ77FastestGenHeader_8u(const uint32_t *pLitCodes, const uint32_t *pDistCodes,
    uint8_t *pHeader, uint32_t *pHeaderBytes, uint32_t *pHeaderBits) QELDC_NOEXCEPT;

/* Checksums. */

/* Each checksum updates a running value the caller keeps between calls, so
   that any split of a buffer into consecutive calls gives the value of one
   call. The fastest path the processor supports is chosen on every call;
   all paths give identical results. */

/* Adler-32 (RFC 1950). *pAdler holds the finished value (s2 << 16 | s1);
   start with 1. A null pSrc resets *pAdler to 1 without looking at len.
   A len below 1 sums no bytes but still stores *pAdler with each 16-bit half
   reduced modulo 65521 (0xFFFFFFFF becomes 0x000E000E).
   Returns qelStatusNullPointer when pAdler is null (even if pSrc is null),
   else qelStatusOk. Check value: "123456789" from 1 gives 0x091E01DE. */
QELDC_API QelStatus qelsAdler32_8u(const uint8_t *pSrc, int32_t len, uint32_t *pAdler) QELDC_NOEXCEPT;

/* CRC-32 of zlib, gzip and PNG (reflected polynomial 0xEDB88320).
   *pCRC holds the finished CRC; start with 0. Updated over len bytes at pSrc.
   Returns qelStatusNullPointer when pSrc or pCRC is null, qelStatusSizeError
   when len < 1 (*pCRC untouched), else qelStatusOk.
   Check value: "123456789" from 0 gives 0xCBF43926. */
QELDC_API QelStatus qelsCRC32_8u(const uint8_t *pSrc, int32_t len, uint32_t *pCRC) QELDC_NOEXCEPT;

/* CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) on the raw
   register: *pCRC is neither complemented on entry nor on exit. Start with
   0xFFFFFFFF and complement the final value for the published CRC-32C.
   len is unsigned: every value but 0 is processed.
   Returns qelStatusNullPointer when pSrc or pCRC is null, qelStatusSizeError
   when len is 0, else qelStatusOk.
   Check value: "123456789" from 0xFFFFFFFF leaves 0x1CF96D7C (complement
   0xE3069283). */
QELDC_API QelStatus qelsCRC32C_8u(const uint8_t *pSrc, uint32_t len, uint32_t *pCRC) QELDC_NOEXCEPT;

/* CRC of bzip2 blocks (MSB-first polynomial 0x04C11DB7, initial register
   0xFFFFFFFF, final complement). *pCRC holds the finished CRC; start with 0.
   Statuses as qelsCRC32_8u. Check value: "123456789" from 0 gives
   0xFC891918. */
QELDC_API QelStatus qelsCRC32_BZ2_8u(const uint8_t *pSrc, int32_t len, uint32_t *pCRC) QELDC_NOEXCEPT;

/* LZO1X. */

/* Match finder of the LZO1X encoder: 0 and 1 select the table coder (a
   one-pass coder whose table of 32768 positions persists across calls), 2 the
   block coder (blocks of 49152 bytes, table cleared per block, faster over
   incompressible data). Other values are rejected. */
typedef uint32_t QelLzoMethod;

/* Caller-allocated encoder state of qelsEncodeLZOGetSize bytes (131104). It
   holds no pointers and may be moved or copied between calls. */
typedef struct QelLzoState QelLzoState;

/* Writes the state size for `method` (131104 bytes) to *pSize.
   qelStatusNullPointer: pSize null. qelStatusBadArgument: method above 2
   (0 is written to *pSize). `reserved` is not used. */
QELDC_API QelStatus qelsEncodeLZOGetSize(QelLzoMethod method, uint32_t reserved,
                                         uint32_t *pSize) QELDC_NOEXCEPT;

/* Stores the coder of `method` in the state; writes nothing else. The table
   coder never clears its table: its matches (though never their
   correctness) depend on what the table holds, so a caller that needs
   reproducible streams zeroes the whole state before this call.
   qelStatusNullPointer: pState null. qelStatusBadArgument: method above 2
   (nothing written). `reserved` is not used. */
QELDC_API QelStatus qelsEncodeLZOInit_8u(QelLzoMethod method, uint32_t reserved,
                                         QelLzoState *pState) QELDC_NOEXCEPT;

/* Encodes pSrc[0..srcLen) as one complete LZO1X stream ending with the
   end-of-stream marker 0x11 0x00 0x00. *pDstLen: in, the capacity of pDst;
   out, the stream length. No byte at or beyond the capacity is ever written.
   A capacity of srcLen + srcLen / 16 + 64 always suffices.
   qelStatusNullPointer: any pointer null. srcLen 0: *pDstLen = 0, qelStatusOk,
   nothing written. qelStatusBadArgument: the state was not initialised for a
   coder. qelStatusDstSizeShort: the stream does not fit; pDst holds an
   unusable partial stream and *pDstLen is unchanged if the table coder ran
   out of room before its last literal run, else the bytes written. The
   state stays usable after every status. */
QELDC_API QelStatus qelsEncodeLZO_8u(const uint8_t *pSrc, uint32_t srcLen, uint8_t *pDst,
                                     uint32_t *pDstLen, QelLzoState *pState) QELDC_NOEXCEPT;

/* Decodes LZO1X data with full checking: a single stream, streams written
   back to back (matches may reach into earlier streams' output), or the
   multi-stream container (0x55, chunk count c in 1..32, c ^ 0x55, total
   length D, c - 1 chunk sizes, the chunks; chunk k is decoded on its own at
   offset k * (D / c)). A source starting with 0x55 is read as a container
   only when its header is consistent and chunk 0 ends in 0x11 0x00 0x00;
   a single stream that meets all of that too (it opens with a 68-byte
   literal run whose first bytes are c and c ^ 0x55; with 0x01 0x54 the
   rest always qualifies) is read as a container, so a caller storing
   arbitrary single streams should frame them itself.
   *pDstLen: in, the capacity of pDst; out, the bytes decoded. srcLen 0,
   or a source starting with 0x11 0x00 0x00: *pDstLen = 0, qelStatusOk.
   qelStatusNullPointer: any pointer null. qelStatusBrokenStream: the data is
   malformed or truncated, a match reaches before the output start, the
   output does not fit the capacity (also a container whose D exceeds it),
   or container sizes exceed the source. On failure *pDstLen is unchanged
   and pDst holds the bytes decoded up to the fault; nothing at or beyond the
   capacity is written and nothing beyond the source is read. */
QELDC_API QelStatus qelsDecodeLZOSafe_8u(const uint8_t *pSrc, uint32_t srcLen, uint8_t *pDst,
                                         uint32_t *pDstLen) QELDC_NOEXCEPT;

/* Decoder meant for well-formed data (such as qelsEncodeLZO_8u's output):
   the same arguments, the same bytes and lengths as qelsDecodeLZOSafe_8u on
   such data. A capacity of 0 returns qelStatusOk with *pDstLen = 0 unless
   the source is a container. It stays within both buffers on any input and
   reports malformed data or a short destination as qelStatusBrokenStream,
   like qelsDecodeLZOSafe_8u. */
QELDC_API QelStatus qelsDecodeLZO_8u(const uint8_t *pSrc, uint32_t srcLen, uint8_t *pDst,
                                     uint32_t *pDstLen) QELDC_NOEXCEPT;

/* LZSS. */

/*
 * A streaming LZSS codec with a 32 KiB window. The stream is a sequence of
 * tokens packed most significant bit first, the last byte padded with 0 bits:
 *   literal: bit 1, then the byte (9 bits);
 *   match:   bit 0, distance 1..32767 (15 bits), length - 3 (8 bits), so
 *            lengths 3..258; a distance below the length repeats data.
 * Both directions take source and destination in pieces of any size: each
 * call advances *ppSrc / *ppDst and lowers the lengths by the bytes consumed
 * and written, and keeps in the state what it needs to continue.
 *
 * States are caller memory of the size qelsLZSSGetSize_8u reports, aligned
 * as malloc aligns (8 bytes at least). An encoder state must not be moved or
 * copied after qelsEncodeLZSSInit_8u. One state serves one stream.
 */
typedef struct QelLzssEncodeState QelLzssEncodeState;
typedef struct QelLzssDecodeState QelLzssDecodeState;

/* Writes the size of either state, 327744 bytes, to *pSize.
   qelStatusNullPointer if pSize is null. */
QELDC_API QelStatus qelsLZSSGetSize_8u(int32_t *pSize) QELDC_NOEXCEPT;

/* Prepares an encoder state for a new stream. qelStatusNullPointer if null. */
QELDC_API QelStatus qelsEncodeLZSSInit_8u(QelLzssEncodeState *pState) QELDC_NOEXCEPT;

/* Encodes *pSrcLen bytes at *ppSrc, writing whole bytes of the stream to
   *ppDst (room *pDstLen); bits of an unfinished byte stay in the state until
   a later call or the flush. Every call codes the last two bytes it is given
   as literals, so the split of the input into calls changes the stream (not
   what it decodes to). Bytes still pending from an earlier call are written
   first.
   Returns qelStatusNullPointer if any argument is null; qelStatusDstSizeShort
   if *pDstLen is 0 on entry (nothing done), or if the destination filled up:
   then the lengths tell how much source was consumed, and the caller calls
   again with more room and the rest of the source; qelStatusOk once the whole
   source is consumed (also for a source length of 0) and no whole byte is
   left pending. */
QELDC_API QelStatus qelsEncodeLZSS_8u(const uint8_t **ppSrc, uint32_t *pSrcLen, uint8_t **ppDst,
                                     uint32_t *pDstLen, QelLzssEncodeState *pState) QELDC_NOEXCEPT;

/* Ends the stream: writes the pending bits, the last byte padded with 0
   bits (at most 4 bytes are ever pending). Returns qelStatusNullPointer if any argument is null;
   qelStatusSizeError if *pDstLen < 1; qelStatusDstSizeShort if the
   destination filled up (also when the last byte exactly fills it; the rest
   stays pending for another flush); qelStatusOk when nothing was pending
   or everything was written with room left. A second flush writes nothing. */
QELDC_API QelStatus qelsEncodeLZSSFlush_8u(uint8_t **ppDst, int32_t *pDstLen,
                                          QelLzssEncodeState *pState) QELDC_NOEXCEPT;

/* Prepares a decoder state for a new stream; its window starts as zeros, so
   a match reaching before the first decoded byte yields zero bytes.
   qelStatusNullPointer if null. */
QELDC_API QelStatus qelsDecodeLZSSInit_8u(QelLzssDecodeState *pState) QELDC_NOEXCEPT;

/* Decodes stream bytes at *ppSrc (*pSrcLen of them; a length below 1 means
   none) into *ppDst (room *pDstLen). Any bit sequence decodes; a match cut
   short by a full destination is finished by the next call, and bits of an
   unfinished token stay in the state. A match with distance 0 leaves the
   destination bytes it covers as they were.
   Returns qelStatusNullPointer if any argument is null; qelStatusSizeError
   if *pDstLen < 1; qelStatusDstSizeShort when the destination is full (call
   again with more room); qelStatusOk when the source is used up. */
QELDC_API QelStatus qelsDecodeLZSS_8u(const uint8_t **ppSrc, int32_t *pSrcLen, uint8_t **ppDst,
                                     int32_t *pDstLen, QelLzssDecodeState *pState) QELDC_NOEXCEPT;

/* bzip2 block stages: run-length, transform, move-to-front, zero-run. */

/* Run-length encoder state (264 bytes, caller-owned). */
typedef struct QelRleEncodeState {
    uint8_t inUse[256];   /* 1 for every byte value written since the init */
    int32_t lastByte;     /* last source byte taken, -1 when none */
    int32_t runLength;    /* equal bytes ending the input so far, 0..259 */
} QelRleEncodeState;

/* Run-length decoder state (264 bytes, caller-owned). */
typedef struct QelRleDecodeState {
    uint8_t reserved[256];
    int32_t runByte;      /* byte of the run still being written, -1 none */
    uint32_t pending;     /* copies of runByte still to be written */
} QelRleDecodeState;

/* Move-to-front list (256 bytes, caller-owned). After the forward coder it
   holds the rank of each byte value, after the inverse coder the list
   itself; the identity is both. Use one state for one direction only. */
typedef struct QelMtfState {
    uint8_t table[256];
} QelMtfState;

/* Writes 264, the size of either run-length state. */
QELDC_API QelStatus qelsRLEGetSize_BZ2_8u(int32_t *pSize) QELDC_NOEXCEPT;

/* Starts a block: clears the in-use table, no last byte, run length 0. */
QELDC_API QelStatus qelsEncodeRLEInit_BZ2_8u(QelRleEncodeState *pState) QELDC_NOEXCEPT;

/* Run-length codes bytes: every run of 4..259 equal bytes x becomes
   x x x x (length - 4); longer runs are split after 259 bytes. Runs carry
   over between calls through the state. *ppSrc and *pSrcLen are advanced by the
   bytes taken; pDst has capacity *pDstLen on entry, *pDstLen is set to the
   bytes written. Statuses: NullPointer (any pointer or *ppSrc), SizeError
   (*pSrcLen < 1, then capacity < 1), DstSizeShort when the destination
   filled up with source left, else Ok (all source taken). */
QELDC_API QelStatus qelsEncodeRLE_BZ2_8u(const uint8_t **ppSrc, int32_t *pSrcLen, uint8_t *pDst,
                                         int32_t *pDstLen, QelRleEncodeState *pState) QELDC_NOEXCEPT;

/* Ends a block: writes the count byte of a run of 4 or more still open
   (1 byte, *pDstLen = 1) or nothing (*pDstLen = 0). Capacity < 1 is a
   SizeError. */
QELDC_API QelStatus qelsEncodeRLEFlush_BZ2_8u(uint8_t *pDst, int32_t *pDstLen,
                                              QelRleEncodeState *pState) QELDC_NOEXCEPT;

/* Copies the encoder's 256-entry in-use table to pInUse. */
QELDC_API QelStatus qelsRLEGetInUseTable_8u(uint8_t pInUse[256], QelRleEncodeState *pState) QELDC_NOEXCEPT;

/* Starts decoding: no pending run. */
QELDC_API QelStatus qelsDecodeRLEStateInit_BZ2_8u(QelRleDecodeState *pState) QELDC_NOEXCEPT;

/* Decodes run-length coded bytes. Source and destination positions and
   counts are all advanced/reduced by what was consumed and written. Give
   every call the whole rest of the coded block: the decoder stops only at
   run boundaries (a run cut by the destination is kept pending in the
   state), and leaves unconsumed four equal bytes whose count byte lies
   beyond the source. Repeat while source is left; when it is used up after
   DstSizeShort, call the flush. Statuses: NullPointer (pointers in argument
   order, then *ppSrc, *ppDst, pState), SizeError (*pSrcLen < 1, then
   *pDstLen < 1), DstSizeShort (destination full), Ok. */
QELDC_API QelStatus qelsDecodeRLEState_BZ2_8u(const uint8_t **ppSrc, int32_t *pSrcLen, uint8_t **ppDst,
                                              int32_t *pDstLen, QelRleDecodeState *pState) QELDC_NOEXCEPT;

/* Writes as much of the pending run as *pDstLen (unsigned, no size check)
   allows, advancing *ppDst and reducing *pDstLen. DstSizeShort while some of
   it is still pending, else Ok. */
QELDC_API QelStatus qelsDecodeRLEStateFlush_BZ2_8u(QelRleDecodeState *pState, uint8_t **ppDst,
                                                   uint32_t *pDstLen) QELDC_NOEXCEPT;

/* Maps every byte v of the buffer to the number of in-use values below v
   and writes the number of in-use values (0..256) to *pSizeDictionary.
   Entries of pInUse are 0 or 1. SizeError for length < 1. */
QELDC_API QelStatus qelsReduceDictionary_8u_I(const uint8_t pInUse[256], uint8_t *pSrcDst, int32_t srcDstLen,
                                              int32_t *pSizeDictionary) QELDC_NOEXCEPT;

/* Maps every byte k back to the k-th in-use value. SizeError for length or
   sizeDictionary < 1; Error (buffer untouched) when the table does not hold
   exactly sizeDictionary values. A byte not below the size maps to an
   unspecified value. */
QELDC_API QelStatus qelsExpandDictionary_8u_I(const uint8_t pInUse[256], uint8_t *pSrcDst, int32_t srcDstLen,
                                              int32_t sizeDictionary) QELDC_NOEXCEPT;

/* Work buffer size of qelsBWTFwd_8u for blocks of len bytes: the larger of
   6*len + 524484 and 18*len + 80. SizeError for len < 1 or when the size
   does not fit in 32 bits. */
QELDC_API QelStatus qelsBWTFwdGetSize_8u(int32_t len, int32_t *pSize) QELDC_NOEXCEPT;

/* Burrows-Wheeler transform of the len-byte block pSrc: pDst receives the
   last byte of each sorted cyclic rotation, *pIndex the position of the
   unrotated block among them. pBuf is the work buffer sized by
   qelsBWTFwdGetSize_8u; pSrc and pDst must not overlap. Repetitive blocks
   are handled too (by a slower sort). NullPointer (pSrc, pDst, pIndex,
   pBuf), SizeError (len < 1), else Ok. */
QELDC_API QelStatus qelsBWTFwd_8u(const uint8_t *pSrc, uint8_t *pDst, int32_t len, int32_t *pIndex,
                                  uint8_t *pBuf) QELDC_NOEXCEPT;

/* Work buffer size of qelsBWTFwd_SelectSort_8u: mode 0 or 1: 6*len + 524484;
   mode 2: 18*len + 80; mode 3: the larger. Any other mode writes nothing and
   returns Ok. SizeError for len 0 or when the size does not fit in 32 bits. */
QELDC_API QelStatus qelsBWTFwdGetBufSize_SelectSort_8u(uint32_t len, uint32_t *pSize,
                                                       uint32_t mode) QELDC_NOEXCEPT;

/* The transform with a chosen sort, for blocks of 100 bytes and more (below,
   the mode is ignored): 0 the fast sort with a work limit, returning
   SortLimitExceeded and writing nothing when the block is too repetitive
   for it; 1 the fast sort without limit; 2 the slower sort for repetitive
   blocks; 3 as qelsBWTFwd_8u; any other mode does nothing and returns Ok.
   All modes give the same pDst. pBuf is sized by the query for the mode. */
QELDC_API QelStatus qelsBWTFwd_SelectSort_8u(const uint8_t *pSrc, uint8_t *pDst, uint32_t len, uint32_t *pIndex,
                                             uint8_t *pBuf, int32_t mode) QELDC_NOEXCEPT;

/* Work buffer size of the inverse transform: 4*len + 1024. SizeError for
   len < 1 or when the size does not fit in 32 bits. */
QELDC_API QelStatus qelsBWTInvGetSize_8u(int32_t len, int32_t *pSize) QELDC_NOEXCEPT;

/* Inverse transform: rebuilds the len-byte block from its transform pSrc and
   primary index. Any input gives some block of len bytes; no validation.
   NullPointer (pSrc, pDst, pBuf), SizeError (len < 1, then index outside
   0..len-1), else Ok. */
QELDC_API QelStatus qelsBWTInv_8u(const uint8_t *pSrc, uint8_t *pDst, int32_t len, int32_t index,
                                  uint8_t *pBuf) QELDC_NOEXCEPT;

/* Writes 256, the size of QelMtfState. */
QELDC_API QelStatus qelsMTFGetSize_8u(int32_t *pSize) QELDC_NOEXCEPT;

/* Sets the move-to-front state to the identity. */
QELDC_API QelStatus qelsMTFInit_8u(QelMtfState *pState) QELDC_NOEXCEPT;

/* Move-to-front coding of len bytes from pSrc to pDst (len bytes room),
   continuing from and updating pState. SizeError for len < 1. */
QELDC_API QelStatus qelsMTFFwd_8u(const uint8_t *pSrc, uint8_t *pDst, int32_t len,
                                  QelMtfState *pState) QELDC_NOEXCEPT;

/* Inverse move-to-front, same arguments. */
QELDC_API QelStatus qelsMTFInv_8u(const uint8_t *pSrc, uint8_t *pDst, int32_t len,
                                  QelMtfState *pState) QELDC_NOEXCEPT;

/* Zero-run coding of move-to-front values into 16-bit symbols: a run of
   zeros becomes its length in bijective base 2 with the digits 0 and 1
   (lowest first), every other value v the symbol v + 1. Adds 1 to
   pFreq[symbol] (257 entries at least) for every symbol written. The last
   run of each call is closed, so code a whole block in one call with a
   capacity of at least *pSrcLen symbols. *ppSrc and *pSrcLen are advanced by the
   bytes consumed, *pDstLen is capacity in and symbols written out; never
   more than the capacity is written. NullPointer, SizeError (*pSrcLen < 1,
   then capacity < 1), DstSizeShort with source left, else Ok. */
QELDC_API QelStatus qelsEncodeZ1Z2_BZ2_8u16u(const uint8_t **ppSrc, int32_t *pSrcLen, uint16_t *pDst,
                                             int32_t *pDstLen, uint32_t *pFreq) QELDC_NOEXCEPT;

/* Decodes zero-run symbols into bytes; a run or symbol that does not fit is
   left unconsumed. Keeps no state: give each call a whole coded block or
   the rest of one after DstSizeShort. *pDstLen is capacity in, bytes
   written out. NullPointer, SizeError (*pSrcLen < 1 or capacity < 1),
   DstSizeShort with source left, else Ok. */
QELDC_API QelStatus qelsDecodeZ1Z2_BZ2_16u8u(const uint16_t **ppSrc, int32_t *pSrcLen, uint8_t *pDst,
                                             int32_t *pDstLen) QELDC_NOEXCEPT;

/* bzip2 Huffman coding and block decoding. */

/* The symbols of a block (move-to-front and zero-run coded, end-of-block
   symbol A - 1 appended) are coded with 2 to 6 Huffman tables, one chosen per
   group of 50 symbols. All bit fields go most significant bit first through a
   caller-held accumulator: `code` holds the pending bits left-aligned (oldest
   in bit 31), `codeLen` their count (0 to 32). Before each field, whole
   pending bytes are written while the destination has room. */
typedef struct QelBz2HuffEncodeState QelBz2HuffEncodeState;
typedef struct QelBz2HuffDecodeState QelBz2HuffDecodeState;

/* Size in bytes of an encoder state for blocks of `count` symbols:
   2 * ceil(count / 50) + 7780. NullPointer; SizeError for count < 1. */
QELDC_API QelStatus qelsEncodeHuffGetSize_BZ2_16u8u(int32_t count, int32_t *size) QELDC_NOEXCEPT;

/* Designs the tables for one block: alphabet size A (1 to 258), the
   frequency of each symbol over the block (A entries), the block's `count`
   symbols (each below A). The state holds pointers into itself: do not move
   or copy it afterwards. NullPointer (freq, symbols, state); SizeError for
   A outside 1..258 or count < 1. */
QELDC_API QelStatus qelsEncodeHuffInit_BZ2_16u8u(int32_t alphabet, const uint32_t *freq, const uint16_t *symbols,
                                                 int32_t count, QelBz2HuffEncodeState *state) QELDC_NOEXCEPT;

/* Writes the code-table description (table count, selector count, the
   move-to-front coded selectors, each table's code lengths) through the
   accumulator. *dstLen: capacity in, bytes written out. NullPointer;
   SizeError for capacity < 1; DstSizeShort when more than 32 bits remain
   pending at the end (the destination was too small, output incomplete). */
QELDC_API QelStatus qelsPackHuffContext_BZ2_16u8u(uint32_t *code, int32_t *codeLen, uint8_t *dst, int32_t *dstLen,
                                                  QelBz2HuffEncodeState *state) QELDC_NOEXCEPT;

/* Codes all *srcLen symbols from *src (the whole block in one call: each call
   starts with group 0), advancing *src and zeroing *srcLen. *dstLen: capacity
   in, bytes written out. NullPointer; SizeError for capacity < 1;
   DstSizeShort when more than 32 bits remain pending (code the block again
   with more room). Room for all whole bytes of the coded bits suffices. */
QELDC_API QelStatus qelsEncodeHuff_BZ2_16u8u(uint32_t *code, int32_t *codeLen, const uint16_t **src, int32_t *srcLen,
                                             uint8_t *dst, int32_t *dstLen,
                                             const QelBz2HuffEncodeState *state) QELDC_NOEXCEPT;

/* Size in bytes of a decoder state for blocks of at most `count` symbols:
   ceil(count / 50) + 9364. NullPointer; SizeError for count < 1. */
QELDC_API QelStatus qelsDecodeHuffGetSize_BZ2_8u16u(int32_t count, int32_t *size) QELDC_NOEXCEPT;

/* Initialises a decoder state for alphabet size A (1 to 258). The state must
   be at least the size reported for 900000 symbols (9364 + 18000 bytes): it
   then accepts descriptions of up to 19524 selectors, more than any bzip2
   block has. For smaller states use qelsDecodeHuffInitSized_BZ2_8u16u.
   NullPointer; SizeError for A outside 1..258. */
QELDC_API QelStatus qelsDecodeHuffInit_BZ2_8u16u(int32_t alphabet, QelBz2HuffDecodeState *state) QELDC_NOEXCEPT;

/* As qelsDecodeHuffInit_BZ2_8u16u for a state of `stateSize` bytes (as
   reported by qelsDecodeHuffGetSize_BZ2_8u16u, at least 9365): a
   description with more selectors than such a state holds is rejected with
   DataError instead of being stored. SizeError for stateSize < 9365. */
QELDC_API QelStatus qelsDecodeHuffInitSized_BZ2_8u16u(int32_t alphabet, QelBz2HuffDecodeState *state,
                                                      int32_t stateSize) QELDC_NOEXCEPT;

/* Reads the code-table description, resumable at any byte: moves source
   bytes into the accumulator, advancing *src and reducing *srcLen.
   Ok when complete; SrcSizeShort when the source ended inside it (call again
   with more); DataError for an invalid description (table count outside
   2..6, selector count 0 or above the state's room, a selector not below the
   table count, a length outside 1..20, steps changing direction, lengths
   over-filling the code space; accumulator and source then unchanged).
   NullPointer; SizeError for *srcLen < 1; Error for an uninitialised state. */
QELDC_API QelStatus qelsUnpackHuffContext_BZ2_8u16u(uint32_t *code, int32_t *codeLen, const uint8_t **src,
                                                    int32_t *srcLen, QelBz2HuffDecodeState *state) QELDC_NOEXCEPT;

/* Decodes symbols up to the end-of-block symbol (stored after the others but
   not counted), resumable at any byte. *dstLen: capacity in symbols in,
   symbols decoded out. Each symbol is decoded only when at least 20 bits can
   be had. Ok at the end of block (the state is ready for the next block's
   description); SrcSizeShort when the source is used up; DstSizeShort when
   the destination is full and source remains; DataError for an invalid code,
   more groups than selectors, or a state without a complete description.
   NullPointer; SizeError for capacity < 1. */
QELDC_API QelStatus qelsDecodeHuff_BZ2_8u16u(uint32_t *code, int32_t *codeLen, const uint8_t **src, int32_t *srcLen,
                                             uint16_t *dst, int32_t *dstLen, QelBz2HuffDecodeState *state) QELDC_NOEXCEPT;

/* Work buffer size for qelsDecodeBlock_BZ2_16u8u: 4 * capacity bytes.
   NullPointer; SizeError for capacity above 16777215. */
QELDC_API QelStatus qelsDecodeBlockGetSize_BZ2_8u(uint32_t capacity, uint32_t *size) QELDC_NOEXCEPT;

/* Turns a block's decoded symbols (without end of block) back into the block
   as it was after the run-length stage: zero-run and move-to-front decoding,
   alphabet expansion through the in-use table, inverse transform with the
   primary index. *dstLen: capacity in (at most 16777215), block length out.
   NullPointer; SizeError for count < 1, dictSize > 256, capacity above
   16777215, primary index negative or not below the capacity; Error (nothing
   written to dst) when the in-use count differs from dictSize, a symbol
   indexes past the dictionary, a run has no byte to repeat (dictSize 0), the
   block exceeds the capacity, or the primary index is not below its length. */
QELDC_API QelStatus qelsDecodeBlock_BZ2_16u8u(const uint16_t *src, int32_t count, uint8_t *dst, uint32_t *dstLen,
                                              int32_t primary, uint32_t dictSize, const uint8_t *inUse,
                                              uint32_t *work) QELDC_NOEXCEPT;

/* ZFP coder for 4x4x4 blocks of floats. */

/* One state serves a stream in one direction. The caller allocates
   qelsEncodeZfpGetStateSize_32f bytes (576, any alignment), initialises the
   state over its stream buffer, optionally sets parameters, then codes one
   block per call. The state points into the stream buffer, which must stay
   in place; the state itself must not be moved or copied after its
   initialiser. The stream has no header: the decoder must use the same
   parameters, for every block, in the same block order as the encoder.
   Bits are packed least significant first into little-endian 64-bit words.
   Every function but the size query and the initialisers returns
   qelStatusStateMismatch for a state that was not initialised. */
typedef struct QelZfpState QelZfpState;

/* Writes the state size in bytes (576). qelStatusNullPointer if null. */
QELDC_API QelStatus qelsEncodeZfpGetStateSize_32f(int32_t *pStateSize) QELDC_NOEXCEPT;

/* Starts a stream in pStream[0..streamSize) with the default parameters
   minBits 0, maxBits 4171, maxPrec 64, minExp -10740 (every bit plane,
   near-lossless). qelStatusNullPointer if pState or pStream is null;
   qelStatusSizeError if streamSize < 1 (the Long form: if it is 0). */
QELDC_API QelStatus qelsEncodeZfpInit_32f(uint8_t *pStream, int32_t streamSize, QelZfpState *pState) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsEncodeZfpInitLong_32f(uint8_t *pStream, uint64_t streamSize,
                                              QelZfpState *pState) QELDC_NOEXCEPT;

/* Sets the four bounds of every following block, stored unchecked:
   minBits (shorter blocks are padded with 0 bits), maxBits (most bits of a
   block, its 9-bit header included), maxPrec (most bit planes), minExp
   (smallest exponent of 2 whose bit planes are coded). Fixed rate R bits a
   value: minBits = maxBits = 64 R. */
QELDC_API QelStatus qelsEncodeZfpSet_32f(int32_t minBits, int32_t maxBits, int32_t maxPrec, int32_t minExp,
                                         QelZfpState *pState) QELDC_NOEXCEPT;

/* Fixed accuracy: sets minExp to floor(log2(tolerance)) (the exponent field
   of the double); a tolerance not greater than 0, or NaN, sets -10740.
   The other bounds keep their values. */
QELDC_API QelStatus qelsEncodeZfpSetAccuracy_32f(double tolerance, QelZfpState *pState) QELDC_NOEXCEPT;

/* Appends one block: the value (x, y, z), 0 <= x, y, z < 4, is read at byte
   offset y * srcStep + z * srcPlaneStep + 4 * x from pSrc. Values should be
   finite. qelStatusNullPointer if pSrc or pState is null;
   qelStatusStreamExhausted when a full word had to be stored with fewer
   than 8 bytes left: the stream cannot then be continued. */
QELDC_API QelStatus qelsEncodeZfp444_32f(const float *pSrc, int32_t srcStep, int32_t srcPlaneStep,
                                         QelZfpState *pState) QELDC_NOEXCEPT;

/* Stores the bits still waiting: a whole 8-byte word when 8 bytes of room
   remain, else as many single bytes as hold them; qelStatusStreamExhausted
   when the buffer ends first (the bytes that fit are stored). */
QELDC_API QelStatus qelsEncodeZfpFlush_32f(QelZfpState *pState) QELDC_NOEXCEPT;

/* Bytes stored so far (final after the flush); the 32-bit form truncates. */
QELDC_API QelStatus qelsEncodeZfpGetCompressedSize_32f(const QelZfpState *pState, int32_t *pSize) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsEncodeZfpGetCompressedSizeLong_32f(const QelZfpState *pState,
                                                           uint64_t *pSize) QELDC_NOEXCEPT;
/* Bits written so far, the waiting ones included. */
QELDC_API QelStatus qelsEncodeZfpGetCompressedBitSize_32f(const QelZfpState *pState,
                                                          uint64_t *pBitSize) QELDC_NOEXCEPT;

/* Decoding: the same state functions under the decoder's names, the stream
   buffer being the compressed input (a size larger than the stream is
   harmless). The size queries report the bytes fetched so far, including
   bits fetched and not yet used. */
QELDC_API QelStatus qelsDecodeZfpGetStateSize_32f(int32_t *pStateSize) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpInit_32f(const uint8_t *pStream, int32_t streamSize,
                                          QelZfpState *pState) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpInitLong_32f(const uint8_t *pStream, uint64_t streamSize,
                                              QelZfpState *pState) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpSet_32f(int32_t minBits, int32_t maxBits, int32_t maxPrec, int32_t minExp,
                                         QelZfpState *pState) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpSetAccuracy_32f(double tolerance, QelZfpState *pState) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpGetDecompressedSize_32f(const QelZfpState *pState, int32_t *pSize) QELDC_NOEXCEPT;
QELDC_API QelStatus qelsDecodeZfpGetDecompressedSizeLong_32f(const QelZfpState *pState,
                                                             uint64_t *pSize) QELDC_NOEXCEPT;

/* Decodes the next block into pDst, value (x, y, z) at byte offset
   y * dstStep + z * dstPlaneStep + 4 * x. Never reads outside the stream
   buffer: qelStatusStreamExhausted when a read or skip needs bytes beyond
   its end; a coded block is then not written at all, an all-zero block has
   already been written. qelStatusNullPointer if pDst or pState is null. */
QELDC_API QelStatus qelsDecodeZfp444_32f(QelZfpState *pState, float *pDst, int32_t dstStep,
                                         int32_t dstPlaneStep) QELDC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QELDC_H */
