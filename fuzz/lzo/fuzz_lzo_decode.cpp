// Trusting LZO1X decoder on arbitrary input: it must stay inside both
// buffers and agree with the checking decoder where both succeed.
#include "fuzz_lzo_decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lzofuzz::fuzz(qelsDecodeLZO_8u, qelsDecodeLZOSafe_8u, data, size);
}
