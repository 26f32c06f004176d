#!/usr/bin/env bash
# Times our native readers on generated 2M-triangle meshes (a regular grid and
# an irregular scan-like mesh) beside Assimp's welded read with smooth
# normals (`assimp info FILE -jiv -gsn`), all in one run on this machine, and
# prints seconds, peak memory and the ratios; then ASCII STL's memory beside
# binary STL's, and our reads of a 10M-triangle mesh on one core against all
# the cores this process may use (taskset), in turns, with the CPU time each
# took and the load; last, the weld alone beside the hash weld it replaced
# (weld_bench), smooth normals alone on one thread and on all (normals_bench),
# and the load once more; after the 10M table, a plain copy of the GLB's
# size on one core and on all (copy_bandwidth_bench), the most a read that
# is mostly copying can gain here. It checks nothing and fails no build: the
# numbers are for people to read.
#
# Usage: bench/run_native_reads_bench.sh [--triangles N] [--large N] [--runs N]
#                                        [--peer-runs N] [--timeout SECONDS]
#                                        [--no-install] [--no-peers] [--no-large]
#                                        [--formats LIST]
#   --triangles  size of the meshes read beside Assimp (default 2000000)
#   --large      size of the mesh read on one core and on all (default 10000000)
#   --runs       runs per measurement of our tool; the median is reported (default 3)
#   --peer-runs  runs per Assimp measurement, which takes seconds each (default 1)
#   --formats    only these of stl,stl-ascii,ply,obj,off,glb (comma-separated)
# Environment: SCENETOOL (default build/bin/scenetool), GENERATE_MESH (default
# beside SCENETOOL), BENCH_DIR (default /tmp/scene-native-bench).
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
generator=${GENERATE_MESH:-$(dirname "$scenetool")/generate_mesh}
bench_dir=${BENCH_DIR:-/tmp/scene-native-bench}
triangles=2000000
large=10000000
runs=3
peer_runs=1
timeout_s=300
install=1
peers=1
do_large=1
only=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --triangles) triangles=$2; shift ;;
    --large) large=$2; shift ;;
    --runs) runs=$2; shift ;;
    --peer-runs) peer_runs=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --no-install) install=0 ;;
    --no-peers) peers=0 ;;
    --no-large) do_large=0 ;;
    --formats) only=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run_native_reads_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ $install -eq 1 && $peers -eq 1 ]]; then
  bash "$repo/scripts/install-deps.sh" --bench || { echo "installing the peer tools failed" >&2; exit 1; }
fi
[[ -x "$scenetool" ]] || { echo "$scenetool not found (set SCENETOOL)" >&2; exit 1; }
[[ -x "$generator" ]] || { echo "$generator not found (set GENERATE_MESH)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for peak memory (package time)" >&2; exit 1; }
[[ $peers -eq 1 ]] && ! command -v assimp >/dev/null && { echo "assimp not found: reading without the peer" >&2; peers=0; }
mkdir -p "$bench_dir/log"

# The files of one mesh: binary STL, ASCII STL, binary PLY, OBJ, OFF, GLB.
formats=(stl stl-ascii ply obj off glb)
# measured: the formats of the list given that are among those named.
measured() {
  local f
  for f in "$@"; do [[ -z "$only" || ",$only," == *",$f,"* ]] && echo "$f"; done
}
file_of() { # prefix format
  case "$2" in
    stl-ascii) echo "$1_ascii.stl" ;;
    *) echo "$1.$2" ;;
  esac
}
generate() { # prefix triangles [--scan]
  local prefix=$1 count=$2 missing=() f
  shift 2
  for f in $(measured "${formats[@]}"); do [[ -s "$(file_of "$prefix" "$f")" ]] || missing+=("$f"); done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  "$generator" "$@" "$count" "$prefix" "${missing[@]}" >/dev/null || { echo "generating $prefix failed" >&2; exit 1; }
}

# measure RUNS CMD...: sets seconds and megabytes to the medians of RUNS
# runs (peak resident memory), or both to "fail"/"timeout".
measure() {
  local n=$1; shift
  local times=() mems=() i status
  for ((i = 0; i < n; ++i)); do
    /usr/bin/time -f "%e %M" -o "$bench_dir/time" timeout -k 5 "$timeout_s" "$@" >"$bench_dir/log/out" 2>"$bench_dir/log/err"
    status=$?
    if [[ $status -eq 124 || $status -eq 137 ]]; then seconds=timeout; megabytes=timeout; return; fi
    if [[ $status -ne 0 ]]; then seconds=fail; megabytes=fail; return; fi
    read -r t m < <(tail -n 1 "$bench_dir/time")
    times+=("$t"); mems+=("$((m / 1024))")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  seconds=$(median "${times[@]}")
  megabytes=$(median "${mems[@]}")
}
is_number() { [[ "$1" =~ ^[0-9.]+$ ]]; }
ratio() { if is_number "$1" && is_number "$2"; then awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }'; else echo "-"; fi; }
triangles_of() { awk '/^triangles:/ { print $2; exit }' "$bench_dir/log/out"; }

echo "== $(nproc) cores for this process; $(uptime | sed 's/.*load average/load average/')"
echo "== our reads: scenetool info FILE --normals (welds where the format repeats vertices, makes the normals it lacks), medians of $runs"
echo "== peer: assimp info FILE -jiv -gsn (joined identical vertices, smooth normals), medians of $peer_runs"

declare -A mem_of
for kind in grid scan; do
  prefix=$bench_dir/${kind}_$triangles
  if [[ $kind == scan ]]; then generate "$prefix" "$triangles" --scan; else generate "$prefix" "$triangles"; fi
  echo
  echo "-- $kind mesh, $triangles triangles"
  printf '%-10s %10s %9s %9s %11s %10s %9s %s\n' format "file MB" "ours s" "ours MB" "assimp s" "assimp MB" "speedup" "(target 20x)"
  for f in $(measured "${formats[@]}"); do
    file=$(file_of "$prefix" "$f")
    cat "$file" >/dev/null
    measure "$runs" "$scenetool" info "$file" --normals
    ours_s=$seconds ours_mb=$megabytes
    [[ "$(triangles_of)" == "$triangles" ]] || ours_s="wrong:$(triangles_of)"
    mem_of[$kind-$f]=$ours_mb
    peer_s=- peer_mb=-
    if [[ $peers -eq 1 ]]; then
      measure "$peer_runs" assimp info "$file" -jiv -gsn
      peer_s=$seconds peer_mb=$megabytes
    fi
    printf '%-10s %10s %9s %9s %11s %10s %9s\n' "$f" "$(( $(stat -c %s "$file") / 1048576 ))" \
      "$ours_s" "$ours_mb" "$peer_s" "$peer_mb" "$(ratio "$peer_s" "$ours_s")"
  done
done

if [[ $(measured stl stl-ascii | wc -l) -eq 2 ]]; then
  echo
  echo "-- ASCII STL's peak memory beside binary STL's (target within 2x)"
  for kind in grid scan; do
    printf '%-5s ascii %s MB, binary %s MB: %s\n' "$kind" "${mem_of[$kind-stl-ascii]}" "${mem_of[$kind-stl]}" \
      "$(ratio "${mem_of[$kind-stl-ascii]}" "${mem_of[$kind-stl]}")"
  done
fi

# pair_runs RUNS FILE: one-core and all-core reads of FILE in turns (the
# first of each pair alternating), so that a change in the machine's load
# falls on both alike. Sets one/all (median seconds), one_cpu/all_cpu
# (median user + system seconds), all_mb, pair (median of the runs' own
# ratios) and loads (the one-minute load before each pair). Wall times
# are the shell's own clock's, to the millisecond: a read of a tenth of a
# second on all cores is not to be told in hundredths.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
pair_runs() {
  local n=$1 file=$2 i k ones=() alls=() one_cpus=() all_cpus=() mems=() pairs=() t u s m first
  loads=""
  for ((i = 0; i < n; ++i)); do
    loads+="$(cut -d' ' -f1 /proc/loadavg) "
    local one_t= all_t=
    for k in 0 1; do
      if (( (i + k) % 2 == 0 )); then first=one; else first=all; fi
      local started=$EPOCHREALTIME
      if [[ $first == one ]]; then
        /usr/bin/time -f "%e %U %S %M" -o "$bench_dir/time" timeout -k 5 "$timeout_s" \
          taskset -c "$first_cpu" "$scenetool" info "$file" --normals >"$bench_dir/log/out" 2>"$bench_dir/log/err" ||
          { one=fail all=fail one_cpu=- all_cpu=- all_mb=- pair=-; return; }
        t=$(since "$started")
        read -r _ u s m < <(tail -n 1 "$bench_dir/time")
        one_t=$t; ones+=("$t"); one_cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
      else
        /usr/bin/time -f "%e %U %S %M" -o "$bench_dir/time" timeout -k 5 "$timeout_s" \
          "$scenetool" info "$file" --normals >"$bench_dir/log/out" 2>"$bench_dir/log/err" ||
          { one=fail all=fail one_cpu=- all_cpu=- all_mb=- pair=-; return; }
        t=$(since "$started")
        read -r _ u s m < <(tail -n 1 "$bench_dir/time")
        all_t=$t; alls+=("$t"); all_cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')"); mems+=("$((m / 1024))")
      fi
    done
    pairs+=("$(awk -v a="$one_t" -v b="$all_t" 'BEGIN { if (b > 0) print a / b; else print 0 }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  one=$(median "${ones[@]}") all=$(median "${alls[@]}")
  one_cpu=$(median "${one_cpus[@]}") all_cpu=$(median "${all_cpus[@]}")
  all_mb=$(median "${mems[@]}") pair=$(median "${pairs[@]}")
}

if [[ $do_large -eq 1 ]]; then
  cpus=$(taskset -pc $$ | awk -F': ' '{ print $2 }')
  first_cpu=$(echo "$cpus" | awk -F'[,-]' '{ print $1 }')
  prefix=$bench_dir/scan_$large
  formats=(stl ply obj off glb)
  generate "$prefix" "$large" --scan
  echo
  echo "-- scan mesh, $large triangles: one core (taskset -c $first_cpu) against cores $cpus ($(nproc)) (target 6x)"
  echo "   $runs pairs of runs in turns, medians; cpu s is user + system time; cores is the all-core run's"
  echo "   cpu time over its wall time: below $(nproc), the machine's other work or a phase on few threads held it"
  printf '%-6s %9s %9s %9s %8s %8s %8s %8s %8s  %s\n' format "1 core s" "all s" "speedup" "per run" \
    "1 cpu s" "all cpu" "cores" "all MB" "load before each pair"
  for f in $(measured "${formats[@]}"); do
    file=$(file_of "$prefix" "$f")
    cat "$file" >/dev/null
    pair_runs "$runs" "$file"
    printf '%-6s %9s %9s %9s %8s %8s %8s %8s %8s  %s\n' "$f" "$one" "$all" "$(ratio "$one" "$all")" \
      "$(is_number "$pair" && printf '%.1fx' "$pair" || echo -)" "$one_cpu" "$all_cpu" \
      "$(ratio "$all_cpu" "$all" | tr -d x)" "$all_mb" "$loads"
  done
fi

copier=$(dirname "$scenetool")/copy_bandwidth_bench
if [[ -x "$copier" && $do_large -eq 1 ]]; then
  echo
  echo "-- a plain copy alone, one core against all: what a read that is mostly copying can gain here"
  "$copier"
fi

welder=$(dirname "$scenetool")/weld_bench
if [[ -x "$welder" && -n "$(measured stl obj)" ]]; then
  echo
  echo "-- the weld alone, corners in memory: partitioned against the hash weld it replaced"
  sizes=("$triangles")
  [[ $do_large -eq 1 ]] && sizes+=("$large")
  "$welder" "${sizes[@]}"
fi
normals=$(dirname "$scenetool")/normals_bench
if [[ -x "$normals" && $do_large -eq 1 ]]; then
  echo
  echo "-- smooth normals alone, of the $large-triangle scan as read: welded by first use (STL), in the file's order (PLY)"
  for f in $(measured stl ply); do
    echo "$f:"
    "$normals" "$(file_of "$bench_dir/scan_$large" "$f")" "$runs"
  done
fi
echo
echo "== done; $(uptime | sed 's/.*load average/load average/')"
