/*
 * Builds one feature mask at load time from the CPUID bits and, for the AVX family, from the
 * register state the operating system has enabled.
 */
#include "cpu_features.h"

#include <cpuid.h>

namespace qel::core {
namespace {

// xgetbv raises an invalid-opcode fault unless the system has turned on OSXSAVE, so that bit must
// be tested first.
std::uint64_t xgetbv0() noexcept {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

std::uint64_t read_cpu_features() noexcept {
    unsigned a, b, c, d;
    std::uint64_t f = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (d & (1u << 26)) f |= kFeatureSse2;
    if (c & (1u << 0)) f |= kFeatureSse3;
    if (c & (1u << 1)) f |= kFeaturePclmul;
    if (c & (1u << 9)) f |= kFeatureSsse3;
    if (c & (1u << 19)) f |= kFeatureSse41;
    if (c & (1u << 20)) f |= kFeatureSse42;
    if (c & (1u << 23)) f |= kFeaturePopcnt;
    const bool osxsave = (c & (1u << 27)) != 0;
    const std::uint64_t xcr0 = osxsave ? xgetbv0() : 0;
    const bool ymm_ok = (xcr0 & 0x6) == 0x6;
    // XCR0 bits 1 and 2 cover the XMM and YMM state; 0xE6 adds bits 5 to 7 for AVX-512, so zmm_ok
    // implies ymm_ok.
    const bool zmm_ok = (xcr0 & 0xE6) == 0xE6;
    if (ymm_ok && (c & (1u << 28))) f |= kFeatureAvx;
    // Overwrites b and c, so the leaf 1 bits have to be used up before this call.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        if (ymm_ok && (b & (1u << 5))) f |= kFeatureAvx2;
        if (b & (1u << 3)) f |= kFeatureBmi1;
        if (b & (1u << 8)) f |= kFeatureBmi2;
        if (ymm_ok && (c & (1u << 10))) f |= kFeatureVpclmul;
        const unsigned avx512 = (1u << 16) | (1u << 30) | (1u << 31);  // F, BW, VL
        if (zmm_ok && (b & avx512) == avx512) f |= kFeatureAvx512;
    }
    return f;
}

const std::uint64_t cpu_feature_bits = read_cpu_features();

}  // namespace qel::core
