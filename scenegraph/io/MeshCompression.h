#pragma once

namespace osg {

// How a writer that can compress meshes (glTF) should do it. The defaults
// are what common web viewers accept: quantized attributes within 16 bits
// and, for meshopt, the uncompressed data kept beside the compressed so a
// viewer without the decoder still shows the model.
struct MeshCompression {
    enum class Method { none, meshopt, draco };
    Method method = Method::none;
    int positionBits = 14;  // 1 to 16
    int normalBits = 8;     // 1 to 16 (8 or less takes one byte per component)
    int texCoordBits = 12;  // 1 to 16
    int colorBits = 8;      // 1 to 16
    // meshopt only: keep the uncompressed data as a fallback buffer.
    bool fallback = true;
};

// The compression of the write this thread is doing; the handler sets it
// for the duration of each write.
const MeshCompression& currentMeshCompression();

class MeshCompressionScope {
public:
    explicit MeshCompressionScope(const MeshCompression& compression);
    ~MeshCompressionScope();
    MeshCompressionScope(const MeshCompressionScope&) = delete;
    MeshCompressionScope& operator=(const MeshCompressionScope&) = delete;

private:
    const MeshCompression* _previous;
};

}  // namespace osg
