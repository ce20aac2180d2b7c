// The LZ4 frame reader on arbitrary files fed in pieces.
#include "feed_in_pieces.h"
#include "lz4frame/lz4frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    feed_in_pieces<qelfmt::lz4frame::Decoder>(data, size);
    return 0;
}
