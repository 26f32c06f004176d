#pragma once

#include "Commands.h"

namespace scenetool {

// `render IN OUT.png [--size WxH]`: draws IN as the viewer shows it after
// framing the whole scene, offscreen, and writes the frame as a PNG.
void addRenderCommand(CLI::App& app, CommandRunner& run);

}  // namespace scenetool
