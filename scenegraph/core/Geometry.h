#pragma once

#include "scenegraph/core/NodeCore.h"

#include <glm/glm.hpp>

#include <atomic>
#include <vector>

namespace osg {

enum class PrimitiveType : UInt8 { Triangles, Lines, Points };

// Vertex arrays of one primitive type with one material. Attribute arrays
// other than positions are either empty or as long as positions. Without
// indices the vertices are used in order.
class Geometry : public NodeCore {
public:
    static constexpr BitVector TypeFieldMask = BitVector(1) << 0;
    static constexpr BitVector PositionsFieldMask = BitVector(1) << 1;
    static constexpr BitVector NormalsFieldMask = BitVector(1) << 2;
    static constexpr BitVector ColorsFieldMask = BitVector(1) << 3;
    static constexpr BitVector TexCoordsFieldMask = BitVector(1) << 4;
    static constexpr BitVector IndicesFieldMask = BitVector(1) << 5;
    static constexpr BitVector MaterialFieldMask = BitVector(1) << 6;

    static GeometryPtr create();
    ~Geometry() override;

    PrimitiveType getType() const { return _type; }
    void setType(PrimitiveType type);

    const std::vector<glm::vec3>& getPositions() const { return _positions; }
    const std::vector<glm::vec3>& getNormals() const { return _normals; }
    const std::vector<glm::vec4>& getColors() const { return _colors; }
    const std::vector<glm::vec2>& getTexCoords() const { return _texCoords; }
    const std::vector<UInt32>& getIndices() const { return _indices; }

    // Editing accessors count as a change at once, so bounds and uploaded
    // buffers can never be stale.
    std::vector<glm::vec3>& editPositions();
    std::vector<glm::vec3>& editNormals();
    std::vector<glm::vec4>& editColors();
    std::vector<glm::vec2>& editTexCoords();
    std::vector<UInt32>& editIndices();

    MaterialPtr getMaterial() const;
    void setMaterial(const MaterialPtr& material);

    // Number of vertex references (indices, or vertices when unindexed).
    size_t getIndexCount() const { return _indices.empty() ? _positions.size() : _indices.size(); }
    size_t getPrimitiveCount() const;
    UInt32 getIndex(size_t i) const { return _indices.empty() ? static_cast<UInt32>(i) : _indices[i]; }

    // Increases with every change; lets renderers know when to upload again.
    UInt64 getRevision() const { return _revision; }

    void adjustVolume(BoxVolume& volume) const override;
    void changed(BitVector whichField, UInt32 origin) override;

private:
    Geometry() { addKind(containerKindOf<Geometry>); }
    void touch();

    PrimitiveType _type = PrimitiveType::Triangles;
    std::vector<glm::vec3> _positions;
    std::vector<glm::vec3> _normals;
    std::vector<glm::vec4> _colors;
    std::vector<glm::vec2> _texCoords;
    std::vector<UInt32> _indices;
    Material* _material = nullptr;
    UInt64 _revision = 0;
    mutable BoxVolume _bounds;
    // Set once the bounds are computed; walks on several threads may meet a
    // shared geometry at once.
    mutable std::atomic<bool> _boundsValid{false};
};

}  // namespace osg
