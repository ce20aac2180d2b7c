// xxHash-32, the checksum of the LZ4 frame format: one-shot and streaming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qelfmt {

// Four 32-bit lanes absorb the input in 16-byte stripes, and the up to 15 bytes left over wait in
// buf_ for the next update. Splitting the input differently therefore gives the same digest.
class Xxh32 {
public:
    explicit Xxh32(std::uint32_t seed = 0) { reset(seed); }
    void reset(std::uint32_t seed = 0) {
        v_[0] = seed + kP1 + kP2;
        v_[1] = seed + kP2;
        v_[2] = seed;
        v_[3] = seed - kP1;
        seed_ = seed;
        total_ = 0;
        buffered_ = 0;
    }
    void update(const void* data, std::size_t n) {
        auto p = static_cast<const std::uint8_t*>(data);
        total_ += n;
        // Too little for a stripe: the bytes are just added to the buffer.
        if (buffered_ + n < 16) {
            std::memcpy(buf_ + buffered_, p, n);
            buffered_ += n;
            return;
        }
        // Completes the buffered stripe first to keep the byte order. With 10 bytes buffered and n
        // = 20, it takes 6, and the other 14 end up in buf_.
        if (buffered_) {
            const std::size_t fill = 16 - buffered_;
            std::memcpy(buf_ + buffered_, p, fill);
            stripe(buf_);
            p += fill;
            n -= fill;
            buffered_ = 0;
        }
        while (n >= 16) {
            stripe(p);
            p += 16;
            n -= 16;
        }
        std::memcpy(buf_, p, n);
        buffered_ = n;
    }
    // Works on copies and leaves the state alone, so more data can be added afterwards. Below 16
    // bytes no stripe was mixed, so the seed replaces the lanes.
    std::uint32_t digest() const {
        std::uint32_t h = total_ >= 16 ? rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18)
                                       : seed_ + kP5;
        h += static_cast<std::uint32_t>(total_);
        const std::uint8_t* p = buf_;
        std::size_t n = buffered_;
        // The buffered tail is mixed in as whole words first, then byte by byte.
        while (n >= 4) {
            h += load32(p) * kP3;
            h = rotl(h, 17) * kP4;
            p += 4;
            n -= 4;
        }
        while (n--) {
            h += *p++ * kP5;
            h = rotl(h, 11) * kP1;
        }
        // Final mixing, which spreads each input bit over the whole result.
        h ^= h >> 15;
        h *= kP2;
        h ^= h >> 13;
        h *= kP3;
        h ^= h >> 16;
        return h;
    }
    static std::uint32_t hash(const void* data, std::size_t n, std::uint32_t seed = 0) {
        Xxh32 x(seed);
        x.update(data, n);
        return x.digest();
    }

private:
    static constexpr std::uint32_t kP1 = 2654435761u, kP2 = 2246822519u, kP3 = 3266489917u, kP4 = 668265263u,
                                   kP5 = 374761393u;
    static std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
    // memcpy allows a read at any alignment.
    static std::uint32_t load32(const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static std::uint32_t round(std::uint32_t acc, std::uint32_t in) { return rotl(acc + in * kP2, 13) * kP1; }
    void stripe(const std::uint8_t* p) {
        for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], load32(p + 4 * i));
    }
    std::uint32_t v_[4];
    std::uint32_t seed_;
    // 64 bits wide, so the test for 16 bytes in digest still holds after 4 GiB; the hash itself
    // takes in the low 32 bits.
    std::uint64_t total_;
    std::uint8_t buf_[16];
    std::size_t buffered_;
};

}  // namespace qelfmt
