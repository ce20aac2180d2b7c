// The lzop file reader on arbitrary files fed in pieces.
#include "feed_in_pieces.h"
#include "lzop/lzop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    feed_in_pieces<qelfmt::lzop::Decoder>(data, size);
    return 0;
}
