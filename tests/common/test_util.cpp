/*
 * Builds the repeatable byte buffers and loads the real files that the test suites run on.
 * Generated data depends only on the kind, size and seed, so a failing case can be reproduced from
 * those three values. The set builders pair each buffer with a name for use in messages, and the
 * file loader drops whatever could not be read.
 */
#include "test_util.h"

#include <filesystem>
#include <algorithm>
#include <fstream>

namespace qeltest {

const char* gen_name(Gen kind) {
    switch (kind) {
        case Gen::random: return "random";
        case Gen::text: return "text";
        case Gen::zeros: return "zeros";
        case Gen::runs: return "runs";
        case Gen::periodic: return "periodic";
        case Gen::two_symbol: return "two_symbol";
        case Gen::sparse: return "sparse";
    }
    return "?";
}

Bytes generate(Gen kind, std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                        "compression ", "of ", "data ", "and ", "a ", "block ", "stream\n", ", "};
    // Mixing the kind into the seed gives each kind its own random stream even when callers pass
    // the same seed.
    Rng rng(seed * 0x1234567ull + static_cast<std::uint64_t>(kind));
    Bytes out(size);
    switch (kind) {
        case Gen::random:
            for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
            break;
        case Gen::text: {
            std::size_t i = 0;
            while (i < size) {
                const char* w = words[rng.below(16)];
                for (; *w && i < size; ++w) out[i++] = static_cast<std::uint8_t>(*w);
            }
            break;
        }
        // The vector was already value-initialised to zero, so nothing is left to write.
        case Gen::zeros: break;
        case Gen::runs: {
            std::size_t i = 0;
            while (i < size) {
                // Neighbouring runs can draw the same value and merge, so a stretch of equal bytes
                // may exceed 300.
                std::uint8_t v = static_cast<std::uint8_t>(rng.below(4));
                std::size_t n = 1 + rng.below(300);
                for (; n && i < size; --n) out[i++] = v;
            }
            break;
        }
        case Gen::periodic:
            // Periods 7 and 13 combine into a pattern that repeats every 91 bytes; at i = 13 the
            // letter 'g' becomes 'h'.
            for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>("abcdefgh"[i % 7] + (i % 13 == 0));
            break;
        case Gen::two_symbol:
            for (auto& b : out) b = (rng.next() & 3) ? 'a' : 'b';
            break;
        case Gen::sparse:
            for (auto& b : out) b = (rng.below(50) == 0) ? static_cast<std::uint8_t>(rng.next()) : 0;
            break;
    }
    return out;
}

std::vector<NamedData> generated_set(std::size_t size, std::uint32_t seed) {
    std::vector<NamedData> v;
    for (Gen g : {Gen::random, Gen::text, Gen::zeros, Gen::runs, Gen::periodic, Gen::two_symbol, Gen::sparse})
        v.push_back({gen_name(g), generate(g, size, seed)});
    return v;
}

// A file that cannot be opened yields an empty buffer, not an error.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<NamedData> real_files(std::size_t max_size) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths = {
        std::string(QEL_SOURCE_DIR) + "/include/qeldc.h",
        std::string(QEL_SOURCE_DIR) + "/tests/common/test_util.cpp",
        "/proc/self/exe",
    };
    const fs::path corpus = fs::path(QEL_SOURCE_DIR) / ".." / "shared" / "corpus";
    std::error_code ec;
    // The error_code overload makes an absent corpus directory a plain false instead of an
    // exception.
    if (fs::is_directory(corpus, ec)) {
        std::vector<std::string> extra;
        for (const auto& e : fs::directory_iterator(corpus, ec))
            if (e.is_regular_file()) extra.push_back(e.path().string());
        // Directory iteration order is unspecified; sorting keeps the order of samples stable
        // between runs.
        std::sort(extra.begin(), extra.end());
        paths.insert(paths.end(), extra.begin(), extra.end());
    }
    std::vector<NamedData> out;
    for (const auto& p : paths) {
        Bytes d = read_file(p);
        if (d.empty()) continue;
        if (d.size() > max_size) d.resize(max_size);
        out.push_back({fs::path(p).filename().string(), std::move(d)});
    }
    return out;
}

}  // namespace qeltest
