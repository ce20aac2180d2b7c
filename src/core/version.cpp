/*
 * Returns a pointer to one constant record with static lifetime; callers must not free it.
 */
#include "qeldc.h"

namespace {
constexpr QelLibraryVersion kVersion = {
    2022, 0, 0, 0x131E93B0, {'m', '7', '\0', '\0'},
    "qelDC SSE4.2 (m7)", "2022.0.0 (r0x131e93b0)", "Sep  4 2024",
};
}  // namespace

extern "C" QELDC_API const QelLibraryVersion* qeldcGetLibVersion(void) noexcept { return &kVersion; }
