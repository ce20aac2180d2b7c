// Shared test data: deterministic generated buffers and the real files the
// suites run on (this repository's sources and binaries, plus the shared
// corpus beside the checkout when it exists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

using Bytes = std::vector<std::uint8_t>;

struct NamedData {
    std::string name;
    Bytes data;
};

// Kinds of generated data that exercise different parser paths.
enum class Gen { random, text, zeros, runs, periodic, two_symbol, sparse };

Bytes generate(Gen kind, std::size_t size, std::uint32_t seed = 1);
const char* gen_name(Gen kind);

// Generated samples of every kind at the given size.
std::vector<NamedData> generated_set(std::size_t size, std::uint32_t seed = 1);

// Real files, each truncated to max_size bytes: a few of this repository's
// sources, the test binary itself and the shared corpus files if present.
std::vector<NamedData> real_files(std::size_t max_size = 1u << 22);

Bytes read_file(const std::string& path);

// Deterministic 64-bit generator for tests (splitmix64).
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(next() % n) : 0; }
};

// Feeds a streaming reader (feed/finish/error) in pieces of `piece` bytes
// (0: all at once) and returns what it produced; *ok tells whether it
// accepted the whole input.
template <class Decoder>
Bytes decode_in_pieces(const Bytes& in, std::size_t piece, bool* ok, std::string* error = nullptr) {
    Decoder d;
    Bytes out;
    const auto sink = [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    bool good = true;
    for (std::size_t pos = 0; good && pos < in.size();) {
        const std::size_t n = piece && piece < in.size() - pos ? piece : in.size() - pos;
        good = d.feed(in.data() + pos, n, sink);
        pos += n;
    }
    good = good && d.finish(sink);
    if (!good && error) *error = d.error();
    *ok = good;
    return out;
}

}  // namespace qeltest
