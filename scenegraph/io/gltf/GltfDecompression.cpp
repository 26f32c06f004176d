#include "scenegraph/io/gltf/GltfDecompression.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/Parallel.h"

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>

#include <meshoptimizer.h>

#include <algorithm>

namespace osg::gltf {

std::vector<unsigned char> decodeMeshoptView(const MeshoptView& view, std::uint64_t byteLength,
                                             const unsigned char* data, std::size_t size,
                                             const std::string& where)
{
    const std::uint64_t stride = view.byteStride, count = view.count;
    bool attributes = view.mode == "ATTRIBUTES", triangles = view.mode == "TRIANGLES",
         indices = view.mode == "INDICES";
    if (!attributes && !triangles && !indices)
        throw FileFormatError(where + " has the unknown meshopt mode \"" + view.mode + "\"");
    if (attributes ? stride == 0 || stride % 4 != 0 || stride > 256 : stride != 2 && stride != 4)
        throw FileFormatError(where + " has a meshopt stride of " + std::to_string(stride) +
                              " bytes, which its mode does not allow");
    if (triangles && count % 3 != 0)
        throw FileFormatError(where + " holds " + std::to_string(count) + " indices, not whole triangles");
    if (count > byteLength / stride)
        throw FileFormatError(where + " decodes to " + std::to_string(count) + " elements of " +
                              std::to_string(stride) + " bytes, more than its " + std::to_string(byteLength) +
                              " bytes");
    if (byteLength > std::uint64_t(size) * meshoptMaxExpansion + 4096)
        throw FileFormatError(where + " claims " + std::to_string(byteLength) + " bytes from " +
                              std::to_string(size) + " compressed bytes, more than meshopt can hold");
    const std::string& filter = view.filter;
    if (filter != "NONE" && (!attributes || (filter == "OCTAHEDRAL" && stride != 4 && stride != 8) ||
                             (filter == "QUATERNION" && stride != 8) ||
                             (filter != "OCTAHEDRAL" && filter != "QUATERNION" && filter != "EXPONENTIAL")))
        throw FileFormatError(where + " uses the meshopt filter \"" + filter + "\" with a stride of " +
                              std::to_string(stride) + " bytes, which it does not allow");

    std::vector<unsigned char> out;
    resizeLarge(out, static_cast<std::size_t>(byteLength));
    int status = 0;
    if (count > 0) {
        if (attributes)
            status = meshopt_decodeVertexBuffer(out.data(), count, stride, data, size);
        else if (triangles)
            status = meshopt_decodeIndexBuffer(out.data(), count, stride, data, size);
        else
            status = meshopt_decodeIndexSequence(out.data(), count, stride, data, size);
    }
    if (status != 0)
        throw FileFormatError("the meshopt data of " + where + " cannot be decoded");
    if (filter == "OCTAHEDRAL")
        meshopt_decodeFilterOct(out.data(), count, stride);
    else if (filter == "QUATERNION")
        meshopt_decodeFilterQuat(out.data(), count, stride);
    else if (filter == "EXPONENTIAL")
        meshopt_decodeFilterExp(out.data(), count, stride);
    return out;
}

DracoMesh decodeDraco(const unsigned char* data, std::size_t size, const DracoPrimitive& primitive,
                      const std::vector<std::string>& wanted, const std::string& where)
{
    draco::DecoderBuffer buffer;
    buffer.Init(reinterpret_cast<const char*>(data), size);
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
    if (!decoded.ok())
        throw FileFormatError("the Draco data of " + where + " cannot be decoded (" +
                              decoded.status().error_msg_string() + ")");
    std::unique_ptr<draco::Mesh> mesh = std::move(decoded).value();
    DracoMesh out;
    out.vertexCount = mesh->num_points();
    out.indices.reserve(std::size_t(mesh->num_faces()) * 3);
    for (draco::FaceIndex f(0); f < mesh->num_faces(); ++f) {
        const draco::Mesh::Face& face = mesh->face(f);
        for (int c = 0; c < 3; ++c)
            out.indices.push_back(face[c].value());
    }
    for (const auto& [semantic, id] : primitive.attributes) {
        if (std::find(wanted.begin(), wanted.end(), semantic) == wanted.end())
            continue;
        const draco::PointAttribute* attribute = mesh->GetAttributeByUniqueId(std::uint32_t(id));
        if (!attribute)
            throw FileFormatError("the Draco data of " + where + " has no attribute " + std::to_string(id) +
                                  " for its " + semantic);
        int components = attribute->num_components();
        if (components < 1 || components > 4)
            throw FileFormatError("the Draco attribute " + std::to_string(id) + " of " + where + " has " +
                                  std::to_string(components) + " components");
        DracoAttribute result;
        result.semantic = semantic;
        result.components = components;
        result.values.resize(out.vertexCount * std::size_t(components));
        float* target = result.values.data();
        for (draco::PointIndex p(0); p < mesh->num_points(); ++p, target += components)
            if (!attribute->ConvertValue<float>(attribute->mapped_index(p), std::int8_t(components), target))
                throw FileFormatError("the Draco attribute " + std::to_string(id) + " of " + where +
                                      " cannot be read as numbers");
        out.attributes.push_back(std::move(result));
    }
    return out;
}

}  // namespace osg::gltf
