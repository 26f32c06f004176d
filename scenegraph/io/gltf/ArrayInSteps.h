#pragma once

#include "scenegraph/core/Parallel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace osg::gltf {

// An empty vector's room for its final count of elements, which the
// threads that fill it make usable in steps: each asks for the elements
// of the piece it is about to write, and only those not yet made are
// filled with the zeros a vector gives its new elements. A vector fills
// them on one thread, which for a large array takes longer than decoding
// into it on every core: so the threads that fill the front of the array
// start while the zeros of the rest are still to come. Each thread has
// the pages of its own piece made first, side by side with the others: a
// fresh page costs far more to make (cleared, and for a huge page often
// room compacted for it) than the zeros written into it, and the zeros
// are written one piece after the other.
template <class Vector>
class ArrayInSteps {
public:
    ArrayInSteps(Vector& vector, std::size_t count) : _vector(vector), _count(count)
    {
        reserveLarge(vector, count);
        _data = vector.data();
    }

    // The array, its elements below last (at most the final count) usable;
    // the pages of [first, last) are the caller's to make.
    auto* upTo(std::size_t first, std::size_t last)
    {
        last = std::min(last, _count);
        if (first < last)
            makePages(_data + first, (last - first) * sizeof(*_data));
        std::lock_guard lock(_mutex);
        if (_vector.size() < last)
            _vector.resize(last);
        return _data;
    }

    // The whole array usable.
    void finish() { upTo(_count, _count); }

private:
    // Has the kernel make the whole pages of a range that is large enough
    // for it to matter. Kernels without MADV_POPULATE_WRITE leave them to
    // the zeros' first touch.
    static void makePages(const void* begin, std::size_t bytes)
    {
#ifdef MADV_POPULATE_WRITE
        static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        constexpr std::size_t least = std::size_t(256) << 10;
        auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
        if (end > first && end - first >= least)
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
        (void)begin;
        (void)bytes;
#endif
    }

    Vector& _vector;
    std::size_t _count;
    decltype(Vector().data()) _data;
    std::mutex _mutex;
};

}  // namespace osg::gltf
