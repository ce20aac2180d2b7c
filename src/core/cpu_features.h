// Processor-feature query. Masks name features; the query returns nonzero
// when every feature in the mask is present (and enabled by the OS for the
// AVX family). The answer is read from CPUID once and never changes.
#pragma once

#include <cstdint>

namespace qel::core {

enum : std::uint64_t {
    kFeatureSse2 = 0x1,
    kFeatureSse3 = 0x2,
    kFeatureSsse3 = 0x4,
    kFeatureSse41 = 0x40,
    kFeatureSse42 = 0x80,
    kFeaturePopcnt = 0x100,
    kFeatureAvx = 0x200,
    kFeaturePclmul = 0x800,
    kFeatureAvx2 = 0x8000,
    kFeatureBmi2 = 0x10000,
    kFeatureVpclmul = 0x20000,
    kFeatureAvx512 = 0x40000,  // F, BW, VL together
    kFeatureBmi1 = 0x80000,
};

// Reads CPUID (and XCR0 for the AVX family).
std::uint64_t read_cpu_features() noexcept;

// Set once while the library is loaded and constant afterwards. A plain
// constant rather than a function-local static, so that an entry point with a
// small buffer pays one load and a branch, with no guard test and no call that
// makes it save registers. Read before its initialiser has run (only possible
// from another static initialiser of a program linking the static library) it
// is 0, which selects the portable paths: slower, never wrong.
extern const std::uint64_t cpu_feature_bits;

inline std::uint64_t cpu_features() noexcept { return cpu_feature_bits; }

inline std::uint32_t get_feature(std::uint64_t mask) noexcept {
    return (cpu_features() & mask) == mask ? 1u : 0u;
}

}  // namespace qel::core
