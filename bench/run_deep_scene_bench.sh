#!/usr/bin/env bash
# Times deep chains, wide flat scenes and scenes of many separate meshes
# through scenetool (info, render, convert to GLB and to OBJ) beside
# `assimp info` on the same files, in one run, and prints seconds and peak
# resident memory of each step. It checks nothing: the figures are for people.
# The release of the scene is part of every step (each ends by freeing it).
#
# Usage: bench/run_deep_scene_bench.sh [--sizes "10000 100000 1000000"] [--many "10000 100000"] [--no-peers]
# Environment: SCENETOOL (default build/bin/scenetool), BENCH_DIR (default /tmp/scene-deep-bench)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
bench_dir=${BENCH_DIR:-/tmp/scene-deep-bench}
sizes="10000 100000 1000000"
many="10000 100000"
peers=1
while [ $# -gt 0 ]; do
    case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --many) many=$2; shift 2 ;;
    --no-peers) peers=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
if [ $peers = 1 ] && ! command -v assimp >/dev/null; then
    echo "assimp not found (bash scripts/install-deps.sh --bench installs it); timing our tool only" >&2
    peers=0
fi
mkdir -p "$bench_dir"

# Prints "seconds peakMB" of a command, or "timeout" / "failed".
measure() {
    /usr/bin/time -f "%e %M" -o "$bench_dir/time" timeout 300 "$@" >/dev/null 2>"$bench_dir/err"
    local status=$?
    if [ $status = 124 ]; then echo "timeout"; return; fi
    if [ $status != 0 ]; then echo "failed"; return; fi
    awk '{ printf "%.2f s %.0f MB", $1, $2 / 1024 }' "$bench_dir/time"
}

row() {  # label file
    local label=$1 file=$2
    printf '%-22s %-8s' "$label" "$(du -h "$file" | cut -f1)"
    printf ' | info %s' "$(measure "$scenetool" info "$file")"
    printf ' | render %s' "$(measure "$scenetool" render "$file" "$bench_dir/out.png")"
    printf ' | to GLB %s' "$(measure "$scenetool" convert "$file" "$bench_dir/out.glb")"
    printf ' | to OBJ %s' "$(measure "$scenetool" convert "$file" "$bench_dir/out.obj")"
    if [ $peers = 1 ]; then
        printf ' | assimp info %s' "$(measure assimp info "$file")"
    fi
    echo
}

echo "scenetool: $scenetool"
for n in $sizes; do
    python3 "$repo/bench/generate_scenes.py" chain "$n" "$bench_dir/chain$n.gltf"
    row "chain $n" "$bench_dir/chain$n.gltf"
done
for n in $sizes; do
    python3 "$repo/bench/generate_scenes.py" flat "$n" "$bench_dir/flat$n.gltf"
    row "flat $n (one mesh)" "$bench_dir/flat$n.gltf"
done
for n in $many; do
    python3 "$repo/bench/generate_scenes.py" many "$n" "$bench_dir/many$n.obj"
    row "$n meshes OBJ" "$bench_dir/many$n.obj"
    python3 "$repo/bench/generate_scenes.py" many "$n" "$bench_dir/many$n.glb"
    row "$n meshes GLB" "$bench_dir/many$n.glb"
done
