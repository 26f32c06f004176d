#pragma once

#include <utility>

namespace osg {

// A container the renderer keeps alive while it has GPU state for it, so a
// freed address can never be mistaken for the container it cached.
template <class T>
struct Held {
    T* object = nullptr;
    explicit Held(T* o) : object(o)
    {
        if (object)
            object->addRef();
    }
    Held() = default;
    Held(Held&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    Held& operator=(Held other) noexcept
    {
        std::swap(object, other.object);
        return *this;
    }
    ~Held()
    {
        if (object)
            object->subRef();
    }
};

}  // namespace osg
