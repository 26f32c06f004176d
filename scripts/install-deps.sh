#!/usr/bin/env bash
# Installs the Debian packages this project builds, runs and tests with.
# Only missing packages are installed, so a prepared machine costs one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev libgtk-3-dev libxfixes-dev libxtst-dev
  libassimp-dev libdraco-dev libtinygltf-dev nlohmann-json3-dev libcli11-dev
  libepoxy-dev libglm-dev libstb-dev libgtest-dev libgmock-dev
  libgl1-mesa-dri libegl-mesa0 libegl-dev
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  clang libclang-rt-14-dev
  assimp-testmodels
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(assimp-utils openscenegraph f3d openctm-tools gltfpack time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
