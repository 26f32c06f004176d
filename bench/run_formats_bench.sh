#!/usr/bin/env bash
# Times our 3MF, OFF and COLLADA writers and readers on the 2M-triangle grid
# of the conversion benchmark beside the peers found on Debian (Assimp's
# command-line tool; meshlabserver where it is installed), all in one run,
# and prints the figures with their ratios. It checks nothing and fails no
# build: the numbers are for people to read.
#
# Usage: bench/run_formats_bench.sh [--triangles N] [--runs N] [--timeout SECONDS] [--no-install]
# Environment: SCENETOOL (default build/bin/scenetool), GENERATE_MESH (default
# beside SCENETOOL), BENCH_DIR (default /tmp/scene-formats-bench).
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
generator=${GENERATE_MESH:-$(dirname "$scenetool")/generate_mesh}
bench_dir=${BENCH_DIR:-/tmp/scene-formats-bench}
triangles=2000000
runs=3
timeout_s=300
install=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --triangles) triangles=$2; shift ;;
    --runs) runs=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --no-install) install=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run_formats_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ $install -eq 1 ]]; then
  bash "$repo/scripts/install-deps.sh" --bench || { echo "installing the peer tools failed" >&2; exit 1; }
fi
[[ -x "$scenetool" ]] || { echo "$scenetool not found (set SCENETOOL)" >&2; exit 1; }
if [[ ! -x "$generator" ]]; then
  generator=$bench_dir/generate_mesh
  mkdir -p "$bench_dir"
  c++ -std=c++20 -O2 -o "$generator" "$repo/bench/generate_mesh.cpp" || exit 1
fi
mkdir -p "$bench_dir/out" "$bench_dir/log"
input=$bench_dir/grid.ply
if [[ ! -s "$input" ]]; then
  "$generator" "$triangles" "$bench_dir/grid" ply >/dev/null || exit 1
fi

# measure NAME CMD...: prints nothing, sets last to the median wall time of
# $runs runs, or "fail"/"timeout".
measure() {
  local name=$1; shift
  local times=() i start end status
  for ((i = 0; i < runs; ++i)); do
    start=$EPOCHREALTIME
    timeout -k 5 "$timeout_s" "$@" >"$bench_dir/log/$name.log" 2>&1
    status=$?
    end=$EPOCHREALTIME
    if [[ $status -eq 124 || $status -eq 137 ]]; then last=timeout; return; fi
    if [[ $status -ne 0 ]]; then last=fail; return; fi
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  done
  last=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
}
is_number() { [[ "$1" =~ ^[0-9.]+$ ]]; }
triangles_of() { "$scenetool" info "$1" 2>/dev/null | awk '/^triangles:/ { print $2; exit }'; }
# A peer's time counts only when its file holds the mesh: this Assimp's 3MF
# exporter, for one, writes a package without the geometry.
checked() { # time file
  if is_number "$1" && [[ "$(triangles_of "$2")" != "$triangles" ]]; then echo "empty file"; else echo "$1"; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }'; }

have_assimp=0; command -v assimp >/dev/null && have_assimp=1
have_meshlab=0; command -v meshlabserver >/dev/null && have_meshlab=1
cat "$input" >/dev/null
echo "== $(nproc) cores; $(uptime | sed 's/.*load average/load average/')"
echo "== input: $input ($(stat -c %s "$input") bytes, $triangles triangles), medians of $runs runs"
printf '%-22s %10s %10s %12s %10s %s\n' "step" "ours (s)" "assimp (s)" "meshlab (s)" "fastest" "ours vs fastest"

row() { # step ours assimp meshlab
  local best="" peer
  for peer in "$3" "$4"; do
    if is_number "$peer" && { [[ -z "$best" ]] || awk -v a="$peer" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then
      best=$peer
    fi
  done
  local speedup="-"
  is_number "$2" && [[ -n "$best" ]] && speedup="$(ratio "$best" "$2") faster"
  printf '%-22s %10s %10s %12s %10s %s\n' "$1" "$2" "$3" "$4" "${best:--}" "$speedup"
}

# Assimp's exporter ids; it has no OFF writer.
assimp_id() { case "$1" in 3mf) echo 3mf ;; dae) echo collada ;; *) echo "" ;; esac; }
for format in 3mf off dae; do
  ours_out=$bench_dir/out/ours.$format
  measure "ours-write-$format" "$scenetool" convert "$input" "$ours_out"; ours_write=$last
  assimp_write="-"; id=$(assimp_id "$format")
  if [[ $have_assimp -eq 1 && -n "$id" ]]; then
    measure "assimp-write-$format" assimp export "$input" "$bench_dir/out/assimp.$format" -f"$id"
    assimp_write=$(checked "$last" "$bench_dir/out/assimp.$format")
  elif [[ $have_assimp -eq 1 ]]; then
    assimp_write="no writer"
  fi
  meshlab_write="-"
  if [[ $have_meshlab -eq 1 ]]; then
    if [[ "$format" == 3mf ]]; then meshlab_write="no writer"
    else
      measure "meshlab-write-$format" xvfb-run -a meshlabserver -i "$input" -o "$bench_dir/out/meshlab.$format"
      meshlab_write=$(checked "$last" "$bench_dir/out/meshlab.$format")
    fi
  fi
  row "ply -> $format" "$ours_write" "$assimp_write" "$meshlab_write"

  # Every tool reads the file we wrote, so that all read the same bytes.
  if [[ -s "$ours_out" ]]; then
    cat "$ours_out" >/dev/null
    measure "ours-read-$format" "$scenetool" info "$ours_out"; ours_read=$last
    assimp_read="-"
    [[ $have_assimp -eq 1 ]] && { measure "assimp-read-$format" assimp info "$ours_out" -r; assimp_read=$last; }
    meshlab_read="-"
    if [[ $have_meshlab -eq 1 && "$format" != 3mf ]]; then
      measure "meshlab-read-$format" xvfb-run -a meshlabserver -i "$ours_out" -o "$bench_dir/out/meshlab-back.ply"
      meshlab_read=$last
    fi
    row "read $format" "$ours_read" "$assimp_read" "$meshlab_read"
  fi
done
echo "== sizes: $(cd "$bench_dir/out" && ls -l ours.* | awk '{ printf "%s %d MB; ", $NF, $5 / 1048576 }')"
echo "   assimp: \"-r\" reads without post-processing, its fastest; meshlabserver needs a display (xvfb-run, some 0.1 s), and its reads include writing a PLY back."
