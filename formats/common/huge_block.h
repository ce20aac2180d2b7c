// One block of working memory for a coder's tables and buffers, optionally
// placed on 2 MiB pages where the system offers them: tables of a few hundred
// KiB read at random otherwise spread over hundreds of 4 KiB pages, more than
// the data TLB holds. The first touch of a 2 MiB page clears all of it, which
// only a long-lived user wins back. Contents start undefined; elsewhere, or
// when the mapping fails, the block is plain heap memory (aligned as new
// aligns) and behaves the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qelfmt {

class HugeBlock {
public:
    static constexpr std::size_t kAlign = std::size_t{1} << 21;

    HugeBlock() = default;
    // size 0 gives an empty block; a failed heap allocation throws as new does.
    explicit HugeBlock(std::size_t size, bool huge_pages = true) {
        if (size == 0) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Map one page more than rounded up and trim both ends so the block
        // starts on a 2 MiB boundary.
        const std::size_t len = (size + kAlign - 1) & ~(kAlign - 1);
        void* m = huge_pages ? mmap(nullptr, len + kAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : MAP_FAILED;
        if (m != MAP_FAILED) {
            const auto base = reinterpret_cast<std::uintptr_t>(m);
            const std::uintptr_t start = (base + kAlign - 1) & ~(kAlign - 1);
            if (start > base) munmap(m, start - base);
            if (const std::uintptr_t tail = base + len + kAlign - (start + len)) {
                munmap(reinterpret_cast<void*>(start + len), tail);
            }
            p_ = reinterpret_cast<std::uint8_t*>(start);
            mapped_ = len;
            madvise(p_, len, MADV_HUGEPAGE);  // a refusal leaves 4 KiB pages
            return;
        }
#else
        (void)huge_pages;
#endif
        p_ = static_cast<std::uint8_t*>(::operator new(size));
    }
    HugeBlock(HugeBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)), mapped_(std::exchange(o.mapped_, 0)) {}
    HugeBlock& operator=(HugeBlock&& o) noexcept {
        if (this != &o) {
            release();
            p_ = std::exchange(o.p_, nullptr);
            mapped_ = std::exchange(o.mapped_, 0);
        }
        return *this;
    }
    HugeBlock(const HugeBlock&) = delete;
    HugeBlock& operator=(const HugeBlock&) = delete;
    ~HugeBlock() { release(); }

    std::uint8_t* get() const { return p_; }
    // Whether the block was mapped for 2 MiB pages (the system may still
    // have given it smaller ones).
    bool huge() const { return mapped_ != 0; }
    // The part at byte offset `off`, typed (off must suit T's alignment).
    template <class T>
    T* at(std::size_t off) const {
        return reinterpret_cast<T*>(p_ + off);
    }

private:
    void release() {
        if (!p_) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (mapped_) {
            munmap(p_, mapped_);
            p_ = nullptr;
            return;
        }
#endif
        ::operator delete(p_);
        p_ = nullptr;
    }

    std::uint8_t* p_ = nullptr;
    std::size_t mapped_ = 0;  // length of the mapping, 0 for heap memory
};

}  // namespace qelfmt
