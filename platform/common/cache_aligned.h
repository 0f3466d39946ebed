// Memory for buffers that several threads write side by side, a part each (the render targets, the
// frame the tiles are drawn into): it starts on a cache line, so that with rows a whole number of
// lines long, threads working on neighbouring parts share no line where the parts meet.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace standin {

constexpr std::size_t kCacheLine = 64;

template <class T>
struct CacheAligned {
    using value_type = T;
    CacheAligned() = default;
    template <class U>
    CacheAligned(const CacheAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kCacheLine})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kCacheLine}); }
    template <class U>
    bool operator==(const CacheAligned<U>&) const { return true; }
    template <class U>
    bool operator!=(const CacheAligned<U>&) const { return false; }
};

template <class T>
using AlignedVector = std::vector<T, CacheAligned<T>>;

}  // namespace standin
