#pragma once

// Every file that includes tinygltf must see the same configuration, since
// the header's declarations and inline members depend on it.
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>
