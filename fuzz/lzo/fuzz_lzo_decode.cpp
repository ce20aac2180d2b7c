// Trusting LZO1X decoder on arbitrary streams, back-to-back streams and
// containers: it must stay inside both buffers and behave as the checking
// decoder does.
#include "fuzz_lzo_decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lzofuzz::fuzz(qelsDecodeLZO_8u, true, data, size);
}
