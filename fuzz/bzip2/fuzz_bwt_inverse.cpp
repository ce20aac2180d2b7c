// Inverse transform of arbitrary L and primary index inside exactly sized
// buffers; for short inputs also the forward transform in every sort mode,
// which must agree and invert, and of a large block repeating the input with
// one change (over the work limit as a rule, so the fallback finishes it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeldc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::uint32_t raw;
    std::memcpy(&raw, data, 4);
    const std::vector<std::uint8_t> l(data + 4, data + size);
    const auto n = static_cast<std::int32_t>(l.size());
    const auto index = static_cast<std::int32_t>(raw % static_cast<std::uint32_t>(n));
    std::int32_t inv_size = 0;
    if (qelsBWTInvGetSize_8u(n, &inv_size) != qelStatusOk) std::abort();
    std::vector<std::uint8_t> work(static_cast<std::size_t>(inv_size)), out(l.size());
    if (qelsBWTInv_8u(l.data(), out.data(), n, index, work.data()) != qelStatusOk) std::abort();
    if (qelsBWTInv_8u(l.data(), out.data(), n, n, work.data()) != qelStatusSizeError) std::abort();

    if (n > 4096) return 0;
    // The input as a block: all sort modes give the same L, which inverts.
    std::vector<std::uint8_t> ref(l.size()), again(l.size());
    std::uint32_t ref_index = 0;
    for (std::int32_t mode = 3; mode >= 0; --mode) {
        std::uint32_t size = 0;
        qelsBWTFwdGetBufSize_SelectSort_8u(static_cast<std::uint32_t>(n), &size, static_cast<std::uint32_t>(mode));
        std::vector<std::uint8_t> buf(size);
        std::vector<std::uint8_t> lm(l.size());
        std::uint32_t im = 0;
        const QelStatus st = qelsBWTFwd_SelectSort_8u(l.data(), lm.data(), static_cast<std::uint32_t>(n), &im,
                                                      buf.data(), mode);
        if (mode == 0 && st == qelStatusSortLimitExceeded) continue;
        if (st != qelStatusOk) std::abort();
        if (mode == 3) {
            ref = lm;
            ref_index = im;
        } else if (lm != ref) {
            std::abort();
        }
    }
    if (qelsBWTInv_8u(ref.data(), again.data(), n, static_cast<std::int32_t>(ref_index), work.data()) != qelStatusOk ||
        again != l)
        std::abort();

    // One input in four: a large block costs as much as many small ones.
    if (n < 8 || n > 600 || (raw & 0x300) != 0) return 0;
    const std::uint32_t big = 66000 + (raw >> 12) % 60000;
    std::vector<std::uint8_t> s(big);
    for (std::uint32_t i = 0; i < big; ++i) s[i] = l[i % static_cast<std::uint32_t>(n)];
    s[(raw >> 3) % big] ^= static_cast<std::uint8_t>(1 + (raw & 0x7F));
    std::int32_t fwd_size = 0;
    qelsBWTFwdGetSize_8u(static_cast<std::int32_t>(big), &fwd_size);
    std::vector<std::uint8_t> fbuf(static_cast<std::size_t>(fwd_size)), lf(big), l2(big), back(big);
    std::int32_t fi = 0;
    if (qelsBWTFwd_8u(s.data(), lf.data(), static_cast<std::int32_t>(big), &fi, fbuf.data()) != qelStatusOk)
        std::abort();
    std::uint32_t size2 = 0, i2 = 0;
    qelsBWTFwdGetBufSize_SelectSort_8u(big, &size2, 2);
    std::vector<std::uint8_t> buf2(size2);
    if (qelsBWTFwd_SelectSort_8u(s.data(), l2.data(), big, &i2, buf2.data(), 2) != qelStatusOk || lf != l2 ||
        static_cast<std::uint32_t>(fi) != i2)
        std::abort();
    std::int32_t big_inv = 0;
    qelsBWTInvGetSize_8u(static_cast<std::int32_t>(big), &big_inv);
    std::vector<std::uint8_t> ibuf(static_cast<std::size_t>(big_inv));
    if (qelsBWTInv_8u(lf.data(), back.data(), static_cast<std::int32_t>(big), fi, ibuf.data()) != qelStatusOk ||
        back != s)
        std::abort();
    return 0;
}
