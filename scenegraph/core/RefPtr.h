#pragma once

#include "scenegraph/core/FieldContainer.h"

#include <utility>

namespace osg {

// A handle that holds its container for as long as it lives.
template <class PtrT>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(const PtrT& ptr) : _ptr(ptr) { addRefCP(_ptr); }
    RefPtr(const RefPtr& other) : _ptr(other._ptr) { addRefCP(_ptr); }
    RefPtr(RefPtr&& other) noexcept : _ptr(std::exchange(other._ptr, PtrT())) {}
    ~RefPtr() { subRefCP(_ptr); }

    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(_ptr, other._ptr);
        return *this;
    }

    const PtrT& get() const { return _ptr; }
    operator const PtrT&() const { return _ptr; }
    auto operator->() const { return _ptr.operator->(); }
    bool isNull() const { return _ptr.isNull(); }

    // Gives the container up without deleting it; the caller becomes
    // responsible for holding it (a reader returning its scene does this).
    PtrT release()
    {
        if (FieldContainer* object = _ptr.getBaseObject())
            object->subRefNoDelete();
        return std::exchange(_ptr, PtrT());
    }

private:
    PtrT _ptr;
};

// A reader holds each object from the moment it makes it, so a throw before
// the object is linked into the scene frees it.
using NodeRefPtr = RefPtr<NodePtr>;
using NodeCoreRefPtr = RefPtr<NodeCorePtr>;
using GroupRefPtr = RefPtr<GroupPtr>;
using TransformRefPtr = RefPtr<TransformPtr>;
using GeometryRefPtr = RefPtr<GeometryPtr>;
using MaterialRefPtr = RefPtr<MaterialPtr>;

}  // namespace osg
