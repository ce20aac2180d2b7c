// Interop with liblzo2 through its public interface: every stream our
// coders write decodes there, and its streams decode here, on generated data
// and real files from empty to several blocks.
#include <lzo/lzo1x.h>

#include "lzo_test_util.h"

namespace {

using namespace lzotest;

// The static local makes lzo_init run once, on the first call; later calls return the stored
// result. Every test asserts this first, so each can also run alone.
bool peer_ready() {
    static const bool ok = lzo_init() == LZO_E_OK;
    return ok;
}

// Decodes with the bounds-checked liblzo2 call. The buffer has one byte more than the expected n,
// so a stream that yields n + 1 bytes comes back longer and fails the caller's comparison. len
// goes in as the capacity and comes out as the number of bytes written.
Bytes peer_decode(const Bytes& enc, std::size_t n, int* rc) {
    Bytes out(n + 1);
    lzo_uint len = out.size();
    *rc = lzo1x_decompress_safe(enc.data(), enc.size(), out.data(), &len, nullptr);
    out.resize(len);
    return out;
}

Bytes peer_encode(const Bytes& src, bool best) {
    // Room for liblzo2's worst case on incompressible input: 1000 bytes get 1000 + 62 + 64 + 3 =
    // 1129.
    Bytes out(src.size() + src.size() / 16 + 64 + 3);
    std::vector<std::uint8_t> wrk(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint len = out.size();
    const int rc = best ? lzo1x_999_compress(src.data(), src.size(), out.data(), &len, wrk.data())
                        : lzo1x_1_compress(src.data(), src.size(), out.data(), &len, wrk.data());
    EXPECT_EQ(LZO_E_OK, rc);
    out.resize(len);
    return out;
}

std::vector<qeltest::NamedData> inputs() {
    std::vector<qeltest::NamedData> v;
    // The sizes around 49152 end just before, on and just after a block boundary. Seeding with n +
    // 1 gives each size its own seed.
    for (std::size_t n : {0u, 1u, 3u, 4u, 17u, 18u, 19u, 25u, 26u, 40u, 255u, 1000u, 49151u, 49152u, 49153u,
                          3u * 49152u + 17u}) {
        for (auto& s : qeltest::generated_set(n, static_cast<std::uint32_t>(n + 1)))
            v.push_back({s.name + "/" + std::to_string(n), std::move(s.data)});
    }
    for (auto& f : qeltest::real_files(5 * 49152 + 123)) v.push_back(std::move(f));
    return v;
}

const std::vector<qeltest::NamedData>& all_inputs() {
    static const std::vector<qeltest::NamedData> v = inputs();
    return v;
}

// Runs both decoders with exactly want.size() bytes of room. A failed ASSERT leaves only this
// helper, so the calling loop goes on to its next input.
void expect_ours_decode(const Bytes& enc, const Bytes& want, const std::string& what) {
    for (DecodeFn fn : {static_cast<DecodeFn>(qelsDecodeLZOSafe_8u), static_cast<DecodeFn>(qelsDecodeLZO_8u)}) {
        Decoded d = decode(fn, enc, want.size());
        ASSERT_EQ(qelStatusOk, d.status) << what;
        ASSERT_EQ(want.size(), d.len) << what;
        EXPECT_TRUE(want == d.out) << what;
    }
}

TEST(LzoInterop, OurStreamsDecodeWithThePeer) {
    ASSERT_TRUE(peer_ready());
    for (const auto& in : all_inputs()) {
        if (in.data.empty()) continue;  // our empty stream is empty; the peer has no such stream
        for (QelLzoMethod m : {0u, 1u, 2u}) {
            State st(m);
            // The second call runs the table coder over the first call's table.
            for (int round = 0; round < (m == 0 ? 2 : 1); ++round) {
                Encoded e = encode(st, in.data, worst_case(in.data.size()));
                ASSERT_EQ(qelStatusOk, e.status) << in.name;
                // The exact capacity takes the checked path: same bytes.
                State again(m);
                // Only in round 0 do both states start out fresh. In round 1 st carries the table
                // from the first call, so its matches, and thus its bytes, may differ from those
                // of a new state.
                if (round == 0) {
                    Encoded exact = encode(again, in.data, e.len);
                    ASSERT_EQ(qelStatusOk, exact.status) << in.name;
                    EXPECT_TRUE(exact.data == e.data) << in.name << " method " << m;
                }
                int rc = 0;
                const Bytes back = peer_decode(e.data, in.data.size(), &rc);
                ASSERT_EQ(LZO_E_OK, rc) << in.name << " method " << m;
                EXPECT_TRUE(back == in.data) << in.name << " method " << m;
                expect_ours_decode(e.data, in.data, in.name);
            }
        }
    }
}

TEST(LzoInterop, PeerStreamsDecodeWithOurs) {
    ASSERT_TRUE(peer_ready());
    for (const auto& in : all_inputs()) {
        if (in.data.empty()) continue;
        expect_ours_decode(peer_encode(in.data, false), in.data, in.name + " lzo1x_1");
        // The optimal parser is slow; its streams use every instruction form.
        if (in.data.size() <= 49153) expect_ours_decode(peer_encode(in.data, true), in.data, in.name + " lzo1x_999");
    }
}

// Joins two complete streams, each with its own end marker, and expects one decode call to return
// both outputs in order.
TEST(LzoInterop, PeerStreamsBackToBack) {
    ASSERT_TRUE(peer_ready());
    const auto& v = all_inputs();
    // Comparing i + 1 with the size avoids the unsigned wrap that size() - 1 would give on an
    // empty list. The odd step flips the parity of i each time, so the second stream alternates
    // between lzo1x_999 (i = 0, 14) and lzo1x_1 (i = 7, 21).
    for (std::size_t i = 0; i + 1 < v.size(); i += 7) {
        if (v[i].data.empty() || v[i + 1].data.empty()) continue;
        Bytes enc = peer_encode(v[i].data, false);
        const Bytes second = peer_encode(v[i + 1].data, i % 2 == 0);
        enc.insert(enc.end(), second.begin(), second.end());
        Bytes want = v[i].data;
        want.insert(want.end(), v[i + 1].data.begin(), v[i + 1].data.end());
        expect_ours_decode(enc, want, v[i].name + "+" + v[i + 1].name);
    }
}

}  // namespace
