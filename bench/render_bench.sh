#!/usr/bin/env bash
# Times drawing at 1024x768 offscreen, beside f3d writing one image of the
# same file in the same run: a regular 2M-triangle grid and scan-like meshes
# (vertices off the lattice, vertices and triangles shuffled) of 2M and 10M
# triangles. For each file: the parts of our first image in process (read,
# context, shaders, upload, drawing, PNG), a scripted drag through the
# manager (press, moves, release) with the frame times, and the whole-process
# time of one image, ours and f3d's. Then scenes of many small meshes with
# materials of their own, drawn in batches and one by one, beside one mesh of
# the same triangles (built in code: no peer draws them). It checks nothing
# and fails no build: the figures are for people to read.
#
# Usage: bench/render_bench.sh [--meshes "grid:2000000 scan:2000000 scan:10000000"]
#                              [--runs N] [--formats "ply stl obj glb"] [--moves N]
#                              [--many "10000 100000"] (--many "" skips them)
# Environment:
#   BIN_DIR    where render_bench, scenetool and generate_mesh are (default: build/bin)
#   BENCH_DIR  where meshes and images go (default: /tmp/scene-render-bench)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-$repo/build/bin}
bench_dir=${BENCH_DIR:-/tmp/scene-render-bench}
meshes=(grid:2000000 scan:2000000 scan:10000000)
runs=3
formats=(ply stl obj glb)
moves=100
many=(10000 100000)
size=1024x768

while [[ $# -gt 0 ]]; do
  case "$1" in
    --meshes) read -r -a meshes <<<"$2"; shift ;;
    --moves) moves=$2; shift ;;
    --many) read -r -a many <<<"$2"; shift ;;
    --runs) runs=$2; shift ;;
    --formats) read -r -a formats <<<"$2"; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "render_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in render_bench batch_bench scenetool generate_mesh; do
  if [[ ! -x "$bin_dir/$tool" ]]; then
    echo "render_bench.sh: $bin_dir/$tool not found; build first or set BIN_DIR" >&2
    exit 1
  fi
done
have_f3d=1
command -v f3d >/dev/null && command -v xvfb-run >/dev/null || have_f3d=0
[[ $have_f3d -eq 1 ]] || echo "note: f3d or xvfb-run missing (scripts/install-deps.sh --bench); only ours is timed" >&2

mkdir -p "$bench_dir"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# wall SECONDS of one command, or "fail" when it fails or writes no image.
wall() {
  local image=$1; shift
  rm -f "$image"
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo fail; return; }
  local end=$EPOCHREALTIME
  [[ -s "$image" ]] || { echo fail; return; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# f3d draws only through a display; one Xvfb serves all its runs, so its
# start-up is not counted against f3d.
f3d_times() {
  local file=$1 image=$2
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    image=$1; file=$2; runs=$3; size=$4
    for ((i = 0; i < runs; ++i)); do
      rm -f "$image"
      start=$EPOCHREALTIME
      if f3d --output="$image" --resolution="${size/x/,}" "$file" >/dev/null 2>&1 && [[ -s "$image" ]]; then
        awk -v a="$start" -v b="$EPOCHREALTIME" "BEGIN { printf \"%.3f\\n\", b - a }"
      else
        echo fail
      fi
    done' _ "$image" "$file" "$runs" "$size"
}

echo "== drawing at $size offscreen on $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for mesh in "${meshes[@]}"; do
  kind=${mesh%%:*} triangles=${mesh##*:}
  prefix=$bench_dir/$kind-$triangles
  generate=("$bin_dir/generate_mesh")
  [[ $kind == scan ]] && generate+=(--scan)
  [[ $kind == grid || $kind == scan ]] || { echo "render_bench.sh: unknown mesh kind $kind" >&2; exit 2; }
  missing=()
  for format in "${formats[@]}"; do [[ -s $prefix.$format ]] || missing+=("$format"); done
  if [[ ${#missing[@]} -gt 0 ]]; then
    "${generate[@]}" "$triangles" "$prefix" "${missing[@]}" >/dev/null || exit 1
  fi
  for format in "${formats[@]}"; do
    file=$prefix.$format
    echo "-- $kind $triangles triangles, $format ($(du -h "$file" | cut -f1))"
    "$bin_dir/render_bench" "$file" "$size" "$moves" | sed 's/^/   ours in process: /'

    ours=()
    for ((i = 0; i < runs; ++i)); do
      ours+=("$(wall "$bench_dir/ours.png" "$bin_dir/scenetool" render "$file" "$bench_dir/ours.png" --size "$size")")
    done
    ours_s=$(median "${ours[@]}")
    line="   first image, whole process, median of $runs: scenetool render ${ours_s} s"
    if [[ $have_f3d -eq 1 ]]; then
      mapfile -t peer < <(f3d_times "$file" "$bench_dir/f3d.png")
      peer_s=$(median "${peer[@]}")
      line+=", f3d --output ${peer_s} s"
      if [[ "$ours_s" != fail && "$peer_s" != fail ]]; then
        line+=$(awk -v a="$ours_s" -v b="$peer_s" 'BEGIN { printf " (f3d/ours %.2f)", b / a }')
      fi
    fi
    echo "$line"
  done
done

if [[ ${#many[@]} -gt 0 ]]; then
  echo "-- many small meshes (12 triangles each, a material each) at 1024x768"
  "$bin_dir/batch_bench" "${many[@]}" | sed 's/^/   /'
fi
