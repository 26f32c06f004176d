#pragma once

#include "scenegraph/core/Types.h"

#include <type_traits>

namespace osg {

class FieldContainer;

inline constexpr UInt16 InvalidParentEPos = 0xFFFF;

// One copy of each container is enough here, so every thread sees aspect 0.
inline constexpr UInt32 getAspect() { return 0; }

// A handle is a plain value: copying it never touches the reference count.
// Lifetime is governed by the containers' own counts (addRefCP/subRefCP, a
// parent holding its children); a handle may therefore dangle once nothing
// holds its container.
class FieldContainerPtrBase {
public:
    constexpr FieldContainerPtrBase() = default;

    UInt16 getContainerSize() const { return _containerSize; }
    UInt16 getParentFieldPos() const { return _parentFPos; }
    UInt8* getBaseCPtr() const { return _storeP; }

    FieldContainer* getBaseObject() const
    {
        return _storeP ? reinterpret_cast<FieldContainer*>(_storeP + _containerSize * getAspect())
                       : nullptr;
    }

    // Only the storage decides identity and nullness.
    bool operator==(const FieldContainerPtrBase& other) const { return _storeP == other._storeP; }
    bool operator!=(const FieldContainerPtrBase& other) const { return _storeP != other._storeP; }
    bool operator<(const FieldContainerPtrBase& other) const { return _storeP < other._storeP; }

    bool isNull() const;

protected:
    constexpr FieldContainerPtrBase(UInt16 containerSize, UInt16 parentFPos, UInt8* storeP)
        : _containerSize(containerSize), _parentFPos(parentFPos), _storeP(storeP)
    {
    }

    UInt16 _containerSize = 0;
    UInt16 _parentFPos = InvalidParentEPos;
    UInt8* _storeP = nullptr;
};

class NullFCType : public FieldContainerPtrBase {
public:
    constexpr NullFCType() = default;
};

// The one null handle; a handle is null exactly when its storage equals this one's.
inline constexpr NullFCType NullFC{};

inline bool FieldContainerPtrBase::isNull() const { return _storeP == NullFC.getBaseCPtr(); }

template <class ObjectT>
class FCPtr : public FieldContainerPtrBase {
public:
    using ObjectType = ObjectT;

    constexpr FCPtr() = default;
    constexpr FCPtr(const NullFCType&) {}

    template <class OtherT, class = std::enable_if_t<std::is_base_of_v<ObjectT, OtherT>>>
    FCPtr(const FCPtr<OtherT>& other) : FieldContainerPtrBase(other)
    {
    }

    ObjectT* operator->() const { return getCPtr(); }
    ObjectT& operator*() const { return *getCPtr(); }

    ObjectT* getCPtr() const { return static_cast<ObjectT*>(getBaseObject()); }

    // Wraps an existing container; the library's own code uses this to hand out handles.
    static FCPtr fromObject(ObjectT* object)
    {
        if (!object)
            return FCPtr();
        FieldContainer* base = object;
        return FCPtr(static_cast<UInt16>(sizeof(ObjectT) > 0xFFFF ? 0xFFFF : sizeof(ObjectT)),
                     InvalidParentEPos, reinterpret_cast<UInt8*>(base));
    }

    // The handle typed as ObjectT when the container is one, the null handle
    // otherwise. Defined beside FieldContainer, whose kinds it reads.
    static FCPtr dcast(const FieldContainerPtrBase& other);

private:
    template <class>
    friend class FCPtr;
    FCPtr(UInt16 size, UInt16 pos, UInt8* store) : FieldContainerPtrBase(size, pos, store) {}
    FCPtr(const FieldContainerPtrBase& base) : FieldContainerPtrBase(base) {}
};

class Node;
class NodeCore;
class GroupBase;
class Group;
class Transform;
class Geometry;
class Material;

// The library's own classes say what they are in a bit each, so the casts
// that every pass over a scene makes per node cost a test, not a walk of
// the type information. Classes without a bit fall back to dynamic_cast.
template <class ObjectT>
inline constexpr UInt32 containerKindOf = 0;
template <>
inline constexpr UInt32 containerKindOf<Node> = 1u << 0;
template <>
inline constexpr UInt32 containerKindOf<NodeCore> = 1u << 1;
// Every GroupBase is made as a Group.
template <>
inline constexpr UInt32 containerKindOf<GroupBase> = 1u << 2;
template <>
inline constexpr UInt32 containerKindOf<Group> = 1u << 2;
template <>
inline constexpr UInt32 containerKindOf<Transform> = 1u << 3;
template <>
inline constexpr UInt32 containerKindOf<Geometry> = 1u << 4;
template <>
inline constexpr UInt32 containerKindOf<Material> = 1u << 5;

using FieldContainerPtr = FCPtr<FieldContainer>;
using NodePtr = FCPtr<Node>;
using NodeCorePtr = FCPtr<NodeCore>;
using GroupPtr = FCPtr<Group>;
using TransformPtr = FCPtr<Transform>;
using GeometryPtr = FCPtr<Geometry>;
using MaterialPtr = FCPtr<Material>;

}  // namespace osg
