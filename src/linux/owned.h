#ifndef PORTCHECK_LINUX_OWNED_H
#define PORTCHECK_LINUX_OWNED_H

// What the Linux layer takes and must give back, each held by one owner that
// gives it back on every path: memory from malloc, arrays that grow, and
// descriptors.
//
// Why not the standard containers: the build has no exceptions, and without
// them std::vector and friends abort the program when memory runs short,
// while portcheck must answer 65535 with its failure line then. So memory
// comes from malloc and realloc, whose nullptr a caller can answer, and these
// types only make sure it is freed.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

namespace linux_platform {

struct FreeWithFree {
    void operator()(void* block) const { std::free(block); }
};

// A malloc'd block of Ts, freed with its owner.
template <typename T>
using MallocArray = std::unique_ptr<T[], FreeWithFree>;

// count Ts (at least one, so that an empty array is not mistaken for a
// failed allocation), set to zero; empty when memory ran short.
template <typename T>
MallocArray<T> allocateZeroed(size_t count) {
    return MallocArray<T>(static_cast<T*>(std::calloc(count + 1, sizeof(T))));
}

// An array of plain records that grows by doubling with realloc, from a
// first capacity its owner picks. Running out of memory leaves it as it was.
template <typename T>
struct GrowableArray {
    T* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    GrowableArray() = default;
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;
    GrowableArray(GrowableArray&& other) noexcept { swap(other); }
    GrowableArray& operator=(GrowableArray&& other) noexcept {
        GrowableArray gone(static_cast<GrowableArray&&>(other));
        swap(gone);
        return *this;
    }
    ~GrowableArray() { std::free(items); }

    // False, with nothing added, when the array cannot grow.
    bool append(const T& item, size_t firstCapacity) {
        if (count == capacity) {
            size_t grownCapacity = capacity ? capacity * 2 : firstCapacity;
            void* grown = std::realloc(items, grownCapacity * sizeof(T));
            if (grown == nullptr) return false;
            items = static_cast<T*>(grown);
            capacity = grownCapacity;
        }
        items[count++] = item;
        return true;
    }

    // Gives the memory back now and leaves the array empty.
    void reset() {
        std::free(items);
        items = nullptr;
        count = capacity = 0;
    }

    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }

    void swap(GrowableArray& other) noexcept {
        std::swap(items, other.items);
        std::swap(count, other.count);
        std::swap(capacity, other.capacity);
    }
};

// A descriptor, closed with its owner; -1 holds none.
struct OwnedFd {
    int fd = -1;

    OwnedFd() = default;
    explicit OwnedFd(int descriptor) : fd(descriptor) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~OwnedFd() { reset(); }

    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
};

}  // namespace linux_platform

#endif
