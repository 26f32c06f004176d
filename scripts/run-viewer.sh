#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and starts the viewer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -x build/bin/scene-converter ]]; then
  exec build/bin/scene-converter
fi
exec build/bin/scenetool formats
