#!/usr/bin/env python3
"""Writes the glTF and OBJ scenes the glTF benchmark reads, without the
scene-graph library (its input must not come from the code it measures).

  make_gltf_scenes.py many-meshes COUNT OUT.glb   COUNT boxes, each its own mesh and material
  make_gltf_scenes.py obj-groups COUNT OUT.obj     COUNT triangles, each under its own usemtl
  make_gltf_scenes.py chain DEPTH OUT.glb          nodes each the only child of the one before
  make_gltf_scenes.py flat COUNT OUT.glb           COUNT nodes under the scene sharing one mesh
  make_gltf_scenes.py grids COUNT OUT.glb          COUNT bumpy grids of 20000 triangles, each its own mesh
"""
import array
import json
import math
import struct
import sys


def glb(document, binary, path):
    text = json.dumps(document, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    binary += b"\0" * (-len(binary) % 4)
    length = 12 + 8 + len(text) + (8 + len(binary) if binary else 0)
    with open(path, "wb") as out:
        out.write(struct.pack("<4sII", b"glTF", 2, length))
        out.write(struct.pack("<II", len(text), 0x4E4F534A) + text)
        if binary:
            out.write(struct.pack("<II", len(binary), 0x004E4942) + binary)


CORNERS = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
FACES = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
         (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]


def box_bytes():
    positions = b"".join(struct.pack("<3f", *c) for c in CORNERS)
    indices = b"".join(struct.pack("<3H", *f) for f in FACES)
    return positions, indices


def many_meshes(count, path):
    positions, indices = box_bytes()
    binary = bytearray()
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(count))}],
           "nodes": [], "meshes": [], "materials": [], "accessors": [], "bufferViews": []}
    for i in range(count):
        # Every mesh has its own data, as separate objects of an export do.
        for data, target in ((positions, 34962), (indices, 34963)):
            doc["bufferViews"].append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(data),
                                       "target": target})
            binary += data
        v = len(doc["bufferViews"])
        doc["accessors"].append({"bufferView": v - 2, "componentType": 5126, "count": 8, "type": "VEC3",
                                 "min": [0, 0, 0], "max": [1, 1, 1]})
        doc["accessors"].append({"bufferView": v - 1, "componentType": 5123, "count": 36, "type": "SCALAR"})
        a = len(doc["accessors"])
        doc["materials"].append({"name": "m%d" % i, "pbrMetallicRoughness": {
            "baseColorFactor": [(i % 7) / 7, (i % 11) / 11, (i % 13) / 13, 1]}})
        doc["meshes"].append({"primitives": [{"attributes": {"POSITION": a - 2}, "indices": a - 1,
                                              "material": i}]})
        doc["nodes"].append({"mesh": i, "translation": [2 * (i % 1000), 2 * (i // 1000), 0]})
    doc["buffers"] = [{"byteLength": len(binary)}]
    glb(doc, bytes(binary), path)


def obj_groups(count, path):
    mtl = path[:-4] + ".mtl"
    with open(path, "w") as out:
        out.write("mtllib %s\n" % mtl.split("/")[-1])
        for i in range(count):
            x, y = i % 1000, i // 1000
            out.write("v %d %d 0\nv %d %d 0\nv %d %d 0\nusemtl m%d\nf -3 -2 -1\n" % (x, y, x + 1, y, x, y + 1, i))
    with open(mtl, "w") as out:
        for i in range(count):
            out.write("newmtl m%d\nKd %.3f %.3f %.3f\n" % (i, (i % 7) / 7, (i % 11) / 11, (i % 13) / 13))


def nodes(count, path, chain):
    positions, indices = box_bytes()
    binary = positions + indices
    doc = {"asset": {"version": "2.0"}, "scene": 0,
           "buffers": [{"byteLength": len(binary)}],
           "bufferViews": [{"buffer": 0, "byteLength": len(positions)},
                           {"buffer": 0, "byteOffset": len(positions), "byteLength": len(indices)}],
           "accessors": [{"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
                          "min": [0, 0, 0], "max": [1, 1, 1]},
                         {"bufferView": 1, "componentType": 5123, "count": 36, "type": "SCALAR"}],
           "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}]}
    if chain:
        doc["nodes"] = [{"children": [i + 1], "translation": [0, 0, 0.001]} for i in range(count - 1)]
        doc["nodes"].append({"mesh": 0})
        doc["scenes"] = [{"nodes": [0]}]
    else:
        doc["nodes"] = [{"mesh": 0, "translation": [2 * (i % 1000), 2 * (i // 1000), 0]} for i in range(count)]
        doc["scenes"] = [{"nodes": list(range(count))}]
    glb(doc, binary, path)


def grids(count, path, side=101):
    binary = bytearray()
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(count))}],
           "nodes": [], "meshes": [], "accessors": [], "bufferViews": []}
    indices = array.array("I")
    for y in range(side - 1):
        for x in range(side - 1):
            i = y * side + x
            indices.extend((i, i + 1, i + side, i + 1, i + side + 1, i + side))
    for m in range(count):
        positions = array.array("f")
        for y in range(side):
            for x in range(side):
                positions.extend((x / (side - 1), y / (side - 1), 0.05 * math.sin(x * 0.3 + m) * math.cos(y * 0.2)))
        for data, target in ((positions.tobytes(), 34962), (indices.tobytes(), 34963)):
            doc["bufferViews"].append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(data),
                                       "target": target})
            binary += data
        v = len(doc["bufferViews"])
        doc["accessors"].append({"bufferView": v - 2, "componentType": 5126, "count": side * side, "type": "VEC3",
                                 "min": [0, 0, -0.05], "max": [1, 1, 0.05]})
        doc["accessors"].append({"bufferView": v - 1, "componentType": 5125, "count": len(indices),
                                 "type": "SCALAR"})
        a = len(doc["accessors"])
        doc["meshes"].append({"primitives": [{"attributes": {"POSITION": a - 2}, "indices": a - 1}]})
        doc["nodes"].append({"mesh": m, "translation": [1.5 * (m % 10), 1.5 * (m // 10), 0]})
    doc["buffers"] = [{"byteLength": len(binary)}]
    glb(doc, bytes(binary), path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    kind, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "many-meshes":
        many_meshes(count, path)
    elif kind == "obj-groups":
        obj_groups(count, path)
    elif kind == "grids":
        grids(count, path)
    elif kind in ("chain", "flat"):
        nodes(count, path, kind == "chain")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
