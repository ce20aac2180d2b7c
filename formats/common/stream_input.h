// What every streaming reader of the front ends shares: the input not yet
// parsed, kept in one buffer that is compacted now and then so memory stays
// bounded by the largest unit the format parses at once, and a one-shot
// wrapper around feed/finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <vector>

namespace qelfmt {

// An allocator whose resize leaves new elements uninitialised: large work
// buffers are then touched only where they are used, not cleared first.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using ScratchVector = std::vector<T, UninitAllocator<T>>;

class StreamInput {
public:
    // Appends input, first dropping the consumed front once it dominates.
    void append(const std::uint8_t* in, std::size_t n) {
        if (pos_ > (1u << 20) && pos_ * 2 > data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
            base_ += pos_;
            pos_ = 0;
        }
        data_.insert(data_.end(), in, in + n);
    }
    const std::uint8_t* peek() const { return data_.data() + pos_; }
    std::size_t avail() const { return data_.size() - pos_; }
    void skip(std::size_t n) { pos_ += n; }
    // Stream offset of the next unparsed byte, for messages.
    std::uint64_t offset() const { return base_ + pos_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;
};

// Decodes a whole buffer with a streaming reader that has feed(), finish()
// and error().
template <class Decoder>
bool decompress_with(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::string* error) {
    Decoder d;
    const auto sink = [&](const std::uint8_t* p, std::size_t k) { out.insert(out.end(), p, p + k); };
    const bool ok = d.feed(in, n, sink) && d.finish(sink);
    if (!ok && error) *error = d.error();
    return ok;
}

}  // namespace qelfmt
