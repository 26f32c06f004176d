#!/usr/bin/env bash
# Installs the Debian packages this project builds, runs and tests with.
# Only missing packages are installed, so a prepared machine costs one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev libgtk-3-dev libxfixes-dev libxtst-dev
  libassimp-dev libdraco-dev nlohmann-json3-dev libcli11-dev
  libzip-dev libdeflate-dev libpugixml-dev libxml2-utils libseccomp-dev
  libmeshoptimizer-dev libsimdjson-dev
  libepoxy-dev libglm-dev libstb-dev libopenimageio-dev libgtest-dev libgmock-dev
  libmeshoptimizer-dev libspng-dev zlib1g-dev
  libgl1-mesa-dri libegl-mesa0 libegl-dev
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  clang libclang-rt-14-dev
  nodejs
  assimp-testmodels
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(assimp-utils openscenegraph f3d openctm-tools gltfpack time meshlab)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm; other builds of nodejs bring their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (an unattended upgrade, a second checkout's install) may
  # hold the package locks: wait for it rather than fail.
  wait_for_lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${wait_for_lock[@]}" update
  "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The official glTF validator (npm gltf-validator), run by the glTF writer's tests.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm is missing, so the glTF validator cannot be installed" >&2
  exit 1
fi
validator="$(cd "$(dirname "$0")/.." && pwd)/tests/gltf/validator"
if [[ ! -d "$validator/node_modules/gltf-validator" ]]; then
  npm ci --prefix "$validator" --no-audit --no-fund
fi
