#pragma once

#include "scenegraph/core/Parallel.h"

#include <cstddef>
#include <type_traits>
#include <vector>

namespace osg {

namespace detail {

// The standard vector has no way to grow without writing every new
// element, and the geometry's arrays are standard vectors. With GNU's
// library (the one this project builds with) its end pointer is set
// directly: elements of a trivial type begin their lives with the memory
// the allocator gives. Its debug mode and its sanitizer annotations keep
// books of their own, so there the vector grows as usual.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && !defined(_GLIBCXX_SANITIZE_VECTOR)
template <class T>
struct VectorEnd : std::vector<T> {
    static void setSize(std::vector<T>& vector, std::size_t count)
    {
        (vector.*&VectorEnd::_M_impl)._M_finish = vector.data() + count;
    }
};
inline constexpr bool growsWithoutWriting = true;
#else
inline constexpr bool growsWithoutWriting = false;
#endif

}  // namespace detail

// Resizes vector to count elements, leaving those past its old size as the
// memory holds them instead of writing zeros: for an array that its caller
// fills at once, on as many threads as it likes. The zeros a resize writes
// come from one thread; of a freshly allocated array, each page is also
// cleared by the kernel when first touched, and that is then done on
// whichever thread writes it first.
template <class T>
void resizeUninitialised(std::vector<T>& vector, std::size_t count)
{
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "elements left unwritten must need no constructor or destructor");
    if constexpr (detail::growsWithoutWriting) {
        if (count > vector.size()) {
            vector.reserve(count);
            detail::VectorEnd<T>::setSize(vector, count);
            return;
        }
    }
    vector.resize(count);
}

// resizeUninitialised for a large array, backed by huge pages where the
// kernel offers them on request (reserveLarge): hundreds of page faults
// instead of hundreds of thousands, and an array given back at once at
// the end. Its pages are not made beforehand: the threads that fill it
// make them.
template <class T>
void resizeLargeUninitialised(std::vector<T>& vector, std::size_t count)
{
    if (vector.empty())
        reserveLarge(vector, count);
    resizeUninitialised(vector, count);
}

}  // namespace osg
