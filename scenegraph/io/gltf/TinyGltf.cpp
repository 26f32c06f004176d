// The one translation unit that compiles Debian's tinygltf header into our
// library. Building it here rather than linking Debian's libtinygltf lets the
// reader run under the fuzzer's instrumentation, and lets us switch off what
// we do ourselves: images stay encoded (the scene keeps the bytes), and
// external images are resolved by the reader, which decides what may be opened.
#define TINYGLTF_IMPLEMENTATION
#include "scenegraph/io/gltf/TinyGltfConfig.h"
