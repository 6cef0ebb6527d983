// Memory for the engine's own copies of large arrays (a response of tens of
// millions of entries, a batch of spectra).
//
// Fresh memory is mapped page by page at its first touch, and on these
// virtual machines a fault costs microseconds: copying a 470 MB array into
// new memory took 0.25-1 s, into touched memory 0.04 s.  Blocks of at least
// huge_page_bytes are therefore aligned to that size and asked to be backed
// by huge pages (transparent huge pages in "madvise" mode), 512 times fewer
// faults; the request is advice, and without it the memory is the same.
// Even so the faults, not the copy, dominate a large copy (0.16 s against
// 0.06 s for 470 MB), so large copies are split across threads
// (copy_in_parallel), whose faults the kernel serves side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessik {

inline constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < huge_page_bytes) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
        void* p = std::aligned_alloc(huge_page_bytes, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t count) noexcept {
        if (count * sizeof(T) < huge_page_bytes)
            ::operator delete(p);
        else
            std::free(p);
    }
    // Elements made without a value are left uninitialised (resize then
    // costs no pass of zeros over memory that is about to be written).
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// An array of `count` elements left uninitialised, for arrays whose every
// element is written before it is read.
template <class T>
class LargeArray {
public:
    LargeArray() = default;
    explicit LargeArray(std::size_t count) : data_(LargeAllocator<T>().allocate(count)), count_(count) {}
    LargeArray(LargeArray&& other) noexcept : data_(other.data_), count_(other.count_) {
        other.data_ = nullptr;
        other.count_ = 0;
    }
    LargeArray& operator=(LargeArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            count_ = other.count_;
            other.data_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    ~LargeArray() { release(); }
    T* get() const noexcept { return data_; }
    T& operator[](std::ptrdiff_t i) const noexcept { return data_[i]; }

private:
    void release() noexcept {
        if (data_) LargeAllocator<T>().deallocate(data_, count_);
        data_ = nullptr;
    }
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

// Copies count elements from `from` to `to` (not overlapping) on up to
// `threads` threads, about copy_slice_bytes each at least.
inline constexpr std::size_t copy_slice_bytes = std::size_t{16} << 20;

template <class T, class Run>
void copy_in_parallel(const T* from, T* to, std::size_t count, int threads, Run&& run_on) {
    const std::size_t bytes = count * sizeof(T);
    const std::size_t most = bytes / copy_slice_bytes;
    const int used = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(most, threads > 0 ? threads : 1)));
    if (used == 1) {
        std::copy(from, from + count, to);
        return;
    }
    run_on(used, [&](int t) noexcept {
        const std::size_t begin = count * static_cast<std::size_t>(t) / static_cast<std::size_t>(used);
        const std::size_t end = count * (static_cast<std::size_t>(t) + 1) / static_cast<std::size_t>(used);
        std::copy(from + begin, from + end, to + begin);
    });
}

}  // namespace tessik
