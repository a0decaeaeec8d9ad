#pragma once
// A fixed-size array of elements whose all-zero bytes are their blank value, taken from the system
// zeroed: a large one from pages of its own, which stay unresident until first written. A screen
// holds two grids of cells (the alternate one is rarely entered) and an idle shell writes a few
// rows: zeroing them all on every spawn and resize would make each terminal cost its full grids.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace tarnlex::pty::screen {

template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::size_t n) : data_(allocate(n)), size_(n) {}
    ZeroedArray(const ZeroedArray& other) : ZeroedArray(other.size_) {
        if (size_) std::memcpy(data_, other.data_, bytes());
    }
    ZeroedArray(ZeroedArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ZeroedArray& operator=(ZeroedArray other) noexcept {
        swap_with(other);
        return *this;
    }
    ~ZeroedArray() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    void clear() { *this = ZeroedArray(); }

private:
    // Below this the heap serves it: a mapping of its own would round small grids up to a page.
    static constexpr std::size_t kOwnPagesBytes = 64 * 1024;

    std::size_t bytes() const { return size_ * sizeof(T); }
    void swap_with(ZeroedArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    static T* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* p = bytes >= kOwnPagesBytes ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                          : std::calloc(n, sizeof(T));
        if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void release() noexcept {
        if (!data_) return;
        if (bytes() >= kOwnPagesBytes) ::munmap(data_, bytes());
        else std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tarnlex::pty::screen
