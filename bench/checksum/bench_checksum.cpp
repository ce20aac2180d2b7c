// Checksums against zlib, libdeflate and ISA-L on the same random buffers.
// Small buffers are measured over many chained calls, so the figure is the
// per-call cost a front end sees.
#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "bench.h"
#include "qeldc.h"

namespace {

using qelbench::Measure;

// Runs `reps` dependent calls over one buffer and returns the last value.
using Run = std::function<std::uint32_t(const std::uint8_t*, std::size_t, std::size_t)>;

struct Impl {
    std::string name;
    Run run;
};

struct Buffer {
    const std::uint8_t* data;
    std::size_t size;
};

// Hides a function pointer's value from the optimiser, so that ours (linked
// in) and the peers (shared libraries, otherwise reached through the PLT)
// are all called the same way: one indirect call each.
template <class F>
F opaque(F f) {
    asm volatile("" : "+r"(f));
    return f;
}

// Each in its own calling shape: ours keep the running value in memory, as
// a caller's state does, and take it by pointer; the peers take and return
// it by value.
template <class Len>
Run ours(QelStatus (*f)(const std::uint8_t*, Len, std::uint32_t*)) {
    return [f](const std::uint8_t* p, std::size_t n, std::size_t reps) {
        const auto g = opaque(f);
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < reps; ++i) g(p, static_cast<Len>(n), &v);
        return v;
    };
}

template <class F, class Call>
Run peer(F f, Call call) {
    return [f, call](const std::uint8_t* p, std::size_t n, std::size_t reps) {
        const auto g = opaque(f);
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < reps; ++i) v = call(g, v, p, n);
        return v;
    };
}

double run_one(const Impl& im, const Buffer& buf, double secs) {
    const std::size_t n = buf.size;
    const std::size_t reps = n >= (1u << 20) ? 1 : (1u << 20) / n;
    std::uint32_t v = 0;
    const double mbps = qelbench::measure(n * reps, [&] { v = im.run(buf.data, n, reps); }, secs);
    qelbench::keep(&v);
    return mbps;
}

// Ours and the peers take turns over several rounds and each keeps its best
// round, so that load from other processes on a shared machine hits all of
// them alike.
void compare(qelbench::Reporter& rep, const std::string& op, const Buffer& buf, const Impl& ours,
             const std::vector<Impl>& peers, double secs, bool per_call) {
    constexpr int kRounds = 7;
    std::vector<const Impl*> all = {&ours};
    for (const Impl& p : peers) all.push_back(&p);
    std::vector<double> best(all.size(), 0);
    for (int r = 0; r < kRounds; ++r)
        for (std::size_t i = 0; i < all.size(); ++i) best[i] = std::max(best[i], run_one(*all[i], buf, secs / kRounds));
    const std::string input = "random-" + std::to_string(buf.size);
    const Measure mo{"ours", best[0], 0};
    std::vector<Measure> mp;
    for (std::size_t i = 1; i < all.size(); ++i) mp.push_back({all[i]->name, best[i], 0});
    rep.row("checksum", op, input, buf.size, mo, mp);
    if (per_call) {
        char line[512];
        int len = std::snprintf(line, sizeof line, "%s on 64 B, ns per call: ours %.1f", op.c_str(), 64.0 / mo.mbps * 1e3);
        for (const Measure& m : mp)
            len += std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), ", %s %.1f", m.impl.c_str(),
                                 64.0 / m.mbps * 1e3);
        rep.note(line);
    }
}

void run(const qelbench::Options& opt, qelbench::Reporter& rep) {
    const Impl adler{"ours", ours(qelsAdler32_8u)};
    const Impl crc{"ours", ours(qelsCRC32_8u)};
    const Impl crcc{"ours", ours(qelsCRC32C_8u)};
    const Impl bz2{"ours", ours(qelsCRC32_BZ2_8u)};
    const auto zlib_call = [](auto g, std::uint32_t v, const std::uint8_t* p, std::size_t n) {
        return static_cast<std::uint32_t>(g(v, p, static_cast<uInt>(n)));
    };
    const auto plain_call = [](auto g, std::uint32_t v, const std::uint8_t* p, std::size_t n) { return g(v, p, n); };
    const std::vector<Impl> adler_peers = {
        {"zlib adler32", peer(adler32, zlib_call)},
        {"libdeflate_adler32", peer(libdeflate_adler32, plain_call)},
    };
    const std::vector<Impl> crc_peers = {
        {"zlib crc32", peer(crc32, zlib_call)},
        {"libdeflate_crc32", peer(libdeflate_crc32, plain_call)},
        {"isal crc32_gzip_refl", peer(crc32_gzip_refl, plain_call)},
    };
    const std::vector<Impl> crcc_peers = {
        {"isal crc32_iscsi", peer(crc32_iscsi, [](auto g, std::uint32_t v, const std::uint8_t* p, std::size_t n) {
             return g(const_cast<unsigned char*>(p), static_cast<int>(n), v);
         })},
    };
    // ISA-L's MSB-first CRC-32 is the same CRC as bzip2's; our CRC-32 is the
    // figure the bzip2 CRC is held to.
    const std::vector<Impl> bz2_peers = {
        {"isal crc32_ieee", peer(crc32_ieee, plain_call)},
        {"ours qelsCRC32_8u", crc.run},
    };

    for (std::size_t size : {std::size_t{64}, std::size_t{1024}, std::size_t{65536}, std::size_t{16} << 20}) {
        // 64-byte aligned, so that every run and every implementation sees the
        // same alignment (small-buffer figures depend on it).
        qelbench::Bytes storage(size + 64);
        const std::size_t skew = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
        std::uint64_t s = 0x9E3779B97F4A7C15ull ^ size;
        for (auto& b : storage) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(s >> 56);
        }
        const Buffer buf{storage.data() + skew, size};
        const bool small = size == 64;
        compare(rep, "adler32", buf, adler, adler_peers, opt.min_seconds, small);
        compare(rep, "crc32", buf, crc, crc_peers, opt.min_seconds, small);
        compare(rep, "crc32c", buf, crcc, crcc_peers, opt.min_seconds, small);
        compare(rep, "crc32_bz2", buf, bz2, bz2_peers, opt.min_seconds, small);
    }
}

qelbench::Registrar reg("checksum", &run);

}  // namespace
