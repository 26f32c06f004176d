#!/usr/bin/env bash
# Times our glTF writer and reader beside gltfpack and Assimp in one run on
# the same machine and prints sizes, times, memory and ratios. It checks
# nothing and fails no build: the figures are for people to read.
#
# Usage: bench/run_gltf_bench.sh [--triangles N] [--meshes N] [--groups N] [--runs N] [--compressed-only] [--no-install]
#   --triangles  size of the grid and the scan-like mesh (default 2000000)
#   --meshes     separate meshes, each with its own material, in the many-mesh GLB (default 100000)
#   --groups     usemtl groups of the OBJ converted to GLB (default 300000)
#   --runs       runs per measurement; the median is reported (default 3)
#   --compressed-only  only the compressed GLB of the grid and the scan-like mesh
#   --no-install do not install gltfpack and assimp-utils
# Environment:
#   SCENETOOL      our command-line tool (default: build/bin/scenetool)
#   GENERATE_MESH  the mesh generator (default: beside SCENETOOL)
#   READ_BENCH     the in-process read timer (default: gltf_read_bench beside SCENETOOL)
#   BENCH_DIR      where inputs and outputs go (default: /tmp/gltf-bench)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
generate=${GENERATE_MESH:-$(dirname "$scenetool")/generate_mesh}
read_bench=${READ_BENCH:-$(dirname "$scenetool")/gltf_read_bench}
bench_dir=${BENCH_DIR:-/tmp/gltf-bench}
triangles=2000000
meshes=100000
groups=300000
runs=3
install=1
compressed_only=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --triangles) triangles=$2; shift ;;
    --meshes) meshes=$2; shift ;;
    --groups) groups=$2; shift ;;
    --runs) runs=$2; shift ;;
    --compressed-only) compressed_only=1 ;;
    --no-install) install=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run_gltf_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ $install -eq 1 ]] && bash "$repo/scripts/install-deps.sh" --bench >/dev/null
for tool in "$scenetool" "$generate" "$read_bench"; do
  [[ -x $tool ]] || { echo "run_gltf_bench.sh: $tool is missing; build first" >&2; exit 1; }
done
mkdir -p "$bench_dir"
cd "$bench_dir" || exit 1
printf 'newmtl textured\nKd 1 1 1\nmap_Kd textured.png\n' >textured.mtl
python3 - <<'PNG'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
rows = b"".join(b"\0" + b"".join(bytes((x * 16, y * 16, 128)) for x in range(16)) for y in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open("textured.png", "wb").write(png)
PNG

# measure NAME COMMAND...: median wall time (s) and peak memory (MB) of runs.
measure() {
  local name=$1; shift
  local times=() memory=0
  for ((r = 0; r < runs; ++r)); do
    # Wall time to the millisecond (time's own has hundredths), memory from time.
    local start end
    start=$(date +%s%N)
    /usr/bin/time -o "$bench_dir/time.txt" -f "%M" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
    local m
    m=$(tail -1 "$bench_dir/time.txt")
    (( m > memory )) && memory=$m
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf -v "time_$name" '%s' "$median"
  printf -v "mem_$name" '%s' "$((memory / 1024))"
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "== compressed GLB of $triangles triangles (median of $runs runs)"
printf '%-8s %-28s %12s %8s %8s\n' mesh writer bytes seconds MB
for shape in grid scan; do
  flag=(); [[ $shape == scan ]] && flag=(--scan)
  "$generate" "${flag[@]}" "$triangles" "$shape" obj-full >/dev/null
  # A textured material, so that gltfpack keeps the texture coordinates as we do.
  input=${shape}_textured.obj
  { printf 'mtllib textured.mtl\nusemtl textured\n'; cat "${shape}_full.obj"; } >"$input"
  measure ours_plain "$scenetool" convert "$input" "$shape-plain.glb"
  measure ours_meshopt "$scenetool" convert "$input" "$shape-meshopt.glb" --compress meshopt --no-fallback
  measure ours_fallback "$scenetool" convert "$input" "$shape-fallback.glb" --compress meshopt
  measure ours_draco "$scenetool" convert "$input" "$shape-draco.glb" --compress draco
  measure pack_c gltfpack -i "$input" -o "$shape-gltfpack-c.glb" -c
  measure pack_cc gltfpack -i "$input" -o "$shape-gltfpack-cc.glb" -cc
  for row in "ours_plain:plain:scenetool (no compression)" "ours_meshopt:meshopt:scenetool --compress meshopt --no-fallback" \
             "ours_fallback:fallback:scenetool --compress meshopt" "ours_draco:draco:scenetool --compress draco" \
             "pack_c:gltfpack-c:gltfpack -c" "pack_cc:gltfpack-cc:gltfpack -cc"; do
    IFS=: read -r key file label <<<"$row"
    t=time_$key m=mem_$key
    printf '%-8s %-45s %12s %8s %8s\n' "$shape" "$label" "$(size_of "$shape-$file.glb")" "${!t}" "${!m}"
  done
  echo "$shape: our meshopt size / gltfpack -c size = $(ratio "$(size_of "$shape-meshopt.glb")" "$(size_of "$shape-gltfpack-c.glb")")," \
       "/ gltfpack -cc size = $(ratio "$(size_of "$shape-meshopt.glb")" "$(size_of "$shape-gltfpack-cc.glb")");" \
       "gltfpack -c time / ours = $(ratio "$time_pack_c" "$time_ours_meshopt")," \
       "gltfpack -cc time / ours = $(ratio "$time_pack_cc" "$time_ours_meshopt")"
  # From the plain GLB, where reading costs both tools little: mostly the writers.
  measure glb_ours "$scenetool" convert "$shape-plain.glb" "$shape-again-meshopt.glb" --compress meshopt --no-fallback
  measure glb_pack_c gltfpack -i "$shape-plain.glb" -o "$shape-again-gltfpack-c.glb" -c
  measure glb_pack_cc gltfpack -i "$shape-plain.glb" -o "$shape-again-gltfpack-cc.glb" -cc
  echo "$shape from the plain GLB: scenetool --compress meshopt --no-fallback $time_glb_ours s, gltfpack -c $time_glb_pack_c s," \
       "gltfpack -cc $time_glb_pack_cc s; gltfpack -c time / ours = $(ratio "$time_glb_pack_c" "$time_glb_ours")," \
       "gltfpack -cc time / ours = $(ratio "$time_glb_pack_cc" "$time_glb_ours")"
  measure read_plain "$scenetool" info "$shape-plain.glb"
  measure read_meshopt "$scenetool" info "$shape-meshopt.glb"
  measure read_draco "$scenetool" info "$shape-draco.glb"
  measure read_pack "$scenetool" info "$shape-gltfpack-cc.glb"
  measure read_pack_c "$scenetool" info "$shape-gltfpack-c.glb"
  echo "$shape: scenetool info seconds: plain $time_read_plain, meshopt $time_read_meshopt, draco $time_read_draco," \
       "gltfpack -c $time_read_pack_c, gltfpack -cc $time_read_pack; plain / meshopt = $(ratio "$time_read_plain" "$time_read_meshopt")," \
       "plain / gltfpack -c = $(ratio "$time_read_plain" "$time_read_pack_c"), plain / gltfpack -cc = $(ratio "$time_read_plain" "$time_read_pack")"
  # The reads alone, in one process, the files in turn: a process's start
  # is most of the time above. Above 1, the compressed file reads faster.
  echo "$shape: reads in one process (median of $((runs * 5)), ms; plain read time / this one's):"
  "$read_bench" $((runs * 5)) "$shape-plain.glb" "$shape-meshopt.glb" "$shape-gltfpack-c.glb" "$shape-gltfpack-cc.glb" \
    "$shape-draco.glb" | sed 's/^/  /'
done

echo
echo "== 48 meshes of 20000 triangles each, compressed (median of $runs runs)"
# The Draco encoder works on one mesh at a time: a scene of many is encoded side by side.
python3 "$repo/bench/make_gltf_scenes.py" grids 48 grids.glb
measure grids_plain "$scenetool" convert grids.glb grids-plain.glb
measure grids_draco "$scenetool" convert grids.glb grids-draco.glb --compress draco
measure grids_meshopt "$scenetool" convert grids.glb grids-meshopt.glb --compress meshopt --no-fallback
measure grids_pack_cc gltfpack -i grids.glb -o grids-gltfpack-cc.glb -cc
echo "scenetool convert seconds: plain $time_grids_plain, --compress draco $time_grids_draco" \
     "($(size_of grids-draco.glb) bytes), --compress meshopt --no-fallback $time_grids_meshopt" \
     "($(size_of grids-meshopt.glb) bytes); gltfpack -cc $time_grids_pack_cc ($(size_of grids-gltfpack-cc.glb) bytes);" \
     "gltfpack -cc time / our draco = $(ratio "$time_grids_pack_cc" "$time_grids_draco")," \
     "/ our meshopt = $(ratio "$time_grids_pack_cc" "$time_grids_meshopt")"

[[ $compressed_only -eq 1 ]] && exit 0

echo
echo "== $meshes meshes with their own materials in one GLB"
python3 "$repo/bench/make_gltf_scenes.py" many-meshes "$meshes" many.glb
measure many_ours "$scenetool" info many.glb
measure many_assimp assimp info many.glb
echo "scenetool info: $time_many_ours s, $mem_many_ours MB; assimp info: $time_many_assimp s, $mem_many_assimp MB;" \
     "assimp / ours = $(ratio "$time_many_assimp" "$time_many_ours")"
measure many_write "$scenetool" convert many.glb many-again.glb
echo "scenetool convert many.glb to GLB: $time_many_write s, $mem_many_write MB"

echo
echo "== OBJ with $groups usemtl groups to GLB"
python3 "$repo/bench/make_gltf_scenes.py" obj-groups "$groups" groups.obj
measure groups "$scenetool" convert groups.obj groups.glb
echo "scenetool convert: $time_groups s, $mem_groups MB, $(size_of groups.glb) bytes"

echo
echo "== deep and wide node trees, read and written"
for scene in "chain 200000" "flat 1000000"; do
  read -r kind count <<<"$scene"
  python3 "$repo/bench/make_gltf_scenes.py" "$kind" "$count" "$kind.glb"
  measure tree_read "$scenetool" info "$kind.glb"
  measure tree_write "$scenetool" convert "$kind.glb" "$kind-again.glb"
  echo "$kind of $count nodes: info $time_tree_read s ($mem_tree_read MB), convert to GLB $time_tree_write s ($mem_tree_write MB)"
done
