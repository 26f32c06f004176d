#!/usr/bin/env python3
"""Writes the scene files of the deep and wide scene benchmark, without the
scene-graph library, so the code under measurement never makes its own input.

  generate_scenes.py chain N out.gltf   N nodes, each the only child of the one before, a triangle at the end
  generate_scenes.py flat N out.gltf    N nodes under one root, all placing the same triangle
  generate_scenes.py many N out.obj     N objects, each its own triangle and its own material (with out.mtl)
  generate_scenes.py many N out.glb     the same as N meshes with N materials in one binary glTF
"""
import base64
import json
import struct
import sys

TRIANGLE = struct.pack('<9f', 0, 0, 0, 1, 0, 0, 0, 1, 0)


def triangle_gltf(nodes, scene_roots):
    return {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": scene_roots}],
        "nodes": nodes,
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                       "min": [0, 0, 0], "max": [1, 1, 0]}],
        "bufferViews": [{"buffer": 0, "byteLength": 36}],
        "buffers": [{"byteLength": 36,
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(TRIANGLE).decode()}],
    }


def write_json(path, document):
    with open(path, 'w') as out:
        json.dump(document, out, separators=(',', ':'))


def chain(n, path):
    nodes = [{"translation": [0.001, 0, 0], "children": [i + 1]} for i in range(n - 1)]
    nodes.append({"mesh": 0})
    write_json(path, triangle_gltf(nodes, [0]))


def flat(n, path):
    nodes = [{"children": list(range(1, n + 1))}]
    nodes += [{"mesh": 0, "translation": [i % 1000, i // 1000, 0]} for i in range(n)]
    write_json(path, triangle_gltf(nodes, [0]))


def many_obj(n, path):
    mtl = path[:-4] + '.mtl'
    name = mtl.rsplit('/', 1)[-1]
    with open(mtl, 'w') as out:
        for i in range(n):
            out.write(f"newmtl m{i}\nKd {i % 7 / 7:.3f} {i % 11 / 11:.3f} {i % 13 / 13:.3f}\n")
    with open(path, 'w') as out:
        out.write(f"mtllib {name}\n")
        for i in range(n):
            x, y = i % 1000, i // 1000
            out.write(f"o object{i}\nusemtl m{i}\nv {x} {y} 0\nv {x + 1} {y} 0\nv {x} {y + 1} 0\nf -3 -2 -1\n")


def many_glb(n, path):
    binary = bytearray()
    accessors, meshes, materials, nodes = [], [], [], []
    for i in range(n):
        x, y = i % 1000, i // 1000
        binary += struct.pack('<9f', x, y, 0, x + 1, y, 0, x, y + 1, 0)
        accessors.append({"bufferView": 0, "byteOffset": 36 * i, "componentType": 5126, "count": 3,
                          "type": "VEC3", "min": [x, y, 0], "max": [x + 1, y + 1, 0]})
        meshes.append({"primitives": [{"attributes": {"POSITION": i}, "material": i}]})
        materials.append({"pbrMetallicRoughness": {"baseColorFactor": [i % 7 / 7, i % 11 / 11, i % 13 / 13, 1]}})
        nodes.append({"mesh": i})
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(n))}],
        "nodes": nodes, "meshes": meshes, "materials": materials, "accessors": accessors,
        "bufferViews": [{"buffer": 0, "byteLength": len(binary)}],
        "buffers": [{"byteLength": len(binary)}],
    }
    text = json.dumps(document, separators=(',', ':')).encode()
    text += b' ' * (-len(text) % 4)
    binary += b'\0' * (-len(binary) % 4)
    with open(path, 'wb') as out:
        out.write(struct.pack('<III', 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(binary)))
        out.write(struct.pack('<II', len(text), 0x4E4F534A) + text)
        out.write(struct.pack('<II', len(binary), 0x004E4942) + binary)


def main():
    shape, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if shape == 'chain':
        chain(n, path)
    elif shape == 'flat':
        flat(n, path)
    elif shape == 'many' and path.endswith('.obj'):
        many_obj(n, path)
    elif shape == 'many' and path.endswith('.glb'):
        many_glb(n, path)
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
