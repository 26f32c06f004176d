#!/usr/bin/env bash
# What the process wall around Assimp costs: reads of a generated 2M-triangle
# COLLADA file, a 1M-triangle 3DS file (bands of rows within 3DS's 16-bit
# counts) and assimp-testmodels' Collada/duck.dae, each in process and through
# the worker, in one run on the same machine. Prints the median read time of
# fresh processes, the peak resident memory of the reading process and of its
# worker, and the ratios. It checks nothing: the numbers are for people.
#
# Usage: bench/run_assimp_wall_bench.sh [--runs N] [--small-runs N] [--triangles N]
#   --runs        fresh processes per large measurement; the median is kept (default 3)
#   --small-runs  reads of the small model per process; the median is kept (default 30)
#   --triangles   size of the COLLADA grid (default 2000000; the 3DS grid is half)
# Environment:
#   BENCH_BIN  where assimp_wall_bench and generate_mesh are (default: build/bin)
#   BENCH_DIR  where the generated files go (default: /tmp/assimp-wall-bench)
#   ASSIMP_MODELS_DIR  assimp-testmodels (default: /usr/share/assimp/models)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${BENCH_BIN:-$repo/build/bin}
dir=${BENCH_DIR:-/tmp/assimp-wall-bench}
models=${ASSIMP_MODELS_DIR:-/usr/share/assimp/models}
runs=3
small_runs=30
triangles=2000000
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --small-runs) small_runs=$2; shift ;;
    --triangles) triangles=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for program in assimp_wall_bench generate_mesh assimp-worker; do
  [[ -x $bin/$program ]] || { echo "missing $bin/$program: build first" >&2; exit 1; }
done

mkdir -p "$dir"
"$bin/generate_mesh" "$triangles" "$dir/grid" dae >/dev/null
"$bin/generate_mesh" $((triangles / 2)) "$dir/bands" 3ds >/dev/null

# One line per fresh process: MODE SECONDS PEAK_MIB WORKER_PEAK_MIB TRIANGLES
median_of() {  # FILE MODE RUNS_PER_PROCESS PROCESSES
  local lines=()
  for ((i = 0; i < $4; ++i)); do
    lines+=("$("$bin/assimp_wall_bench" "$2" "$1" "$3")")
  done
  printf '%s\n' "${lines[@]}" | sort -k2 -g | sed -n "$(( ($4 + 1) / 2 ))p"
}

printf '%-24s %-10s %10s %12s %12s %10s\n' file mode "time (s)" "peak (MiB)" "worker (MiB)" triangles
report() {  # FILE LABEL RUNS_PER_PROCESS PROCESSES
  local inside wall
  inside=$(median_of "$1" in-process "$3" "$4")
  wall=$(median_of "$1" worker "$3" "$4")
  for line in "$inside" "$wall"; do
    read -r mode seconds peak worker count <<<"$line"
    printf '%-24s %-10s %10.4f %12.1f %12.1f %10s\n' "$2" "$mode" "$seconds" "$peak" "$worker" "$count"
  done
  read -r _ t1 p1 _ _ <<<"$inside"
  read -r _ t2 p2 w2 _ <<<"$wall"
  awk -v a="$t1" -v b="$t2" -v p1="$p1" -v p2="$p2" -v w2="$w2" -v label="$2" 'BEGIN {
    printf "%-24s wall/in-process time %.3f (%+.1f ms), caller peak %.2f, caller+worker peak %.2f\n",
      label, b / a, (b - a) * 1000, p2 / p1, (p2 + w2) / p1 }'
}
report "$dir/grid.dae" "COLLADA ${triangles}" 1 "$runs"
report "$dir/bands.3ds" "3DS $((triangles / 2))" 1 "$runs"
report "$models/Collada/duck.dae" "duck.dae" "$small_runs" 1
