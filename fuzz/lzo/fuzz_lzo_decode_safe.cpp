// Checking LZO1X decoder on arbitrary streams, back-to-back streams and
// containers.
#include "fuzz_lzo_decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lzofuzz::fuzz(qelsDecodeLZOSafe_8u, false, data, size);
}
