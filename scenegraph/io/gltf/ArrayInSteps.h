#pragma once

#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace osg::gltf {

// An empty vector's room for its final count of elements, which the
// threads that fill it make usable in steps: each asks for the elements
// of the piece it is about to write, and only those not yet made are
// filled with the zeros a vector gives its new elements. A vector fills
// them on one thread, which for a large array takes longer than decoding
// into it on every core: so the threads that fill the front of the array
// start while the zeros of the rest are still to come. The pages are not
// made ahead by each thread for its own piece: in a fresh process that
// cost more processor time than the faults it spared.
template <class Vector>
class ArrayInSteps {
public:
    ArrayInSteps(Vector& vector, std::size_t count) : _vector(vector), _count(count)
    {
        reserveLarge(vector, count);
        _data = vector.data();
    }

    // The array, its elements below last (at most the final count) usable:
    // those up to the end of the piece a thread is about to write.
    auto* upTo(std::size_t last)
    {
        last = std::min(last, _count);
        std::lock_guard lock(_mutex);
        if (_vector.size() < last)
            _vector.resize(last);
        return _data;
    }

    // The whole array usable.
    void finish() { upTo(_count); }

private:
    Vector& _vector;
    std::size_t _count;
    decltype(Vector().data()) _data;
    std::mutex _mutex;
};

}  // namespace osg::gltf
