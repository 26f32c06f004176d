#!/usr/bin/env bash
# Times deep chains, wide flat scenes and scenes of many separate meshes
# through scenetool (info, render, convert to GLB and to OBJ) beside
# `assimp info` on the same files, in one run, and prints seconds and peak
# resident memory of each step, how many times longer Assimp's info took,
# and each step's milliseconds per thousand nodes (constant when a step
# grows linearly). It checks nothing: the figures are for people. The
# release of the scene is part of every step (each ends by freeing it).
# Then the conversions of the largest chain and flat scene step by step
# (read, the writer's work, the flush to disk, release; bench/scene_write_bench)
# beside a plain write of as many bytes and beside `assimp export` of the
# same file. Last, an OBJ of many usemtl groups is converted to GLB.
#
# Usage: bench/run_deep_scene_bench.sh [--sizes "10000 100000 1000000"] [--many "10000 100000"]
#                                      [--groups 300000] [--no-peers]
# Environment: SCENETOOL (default build/bin/scenetool), WRITE_BENCH (default
# build/bin/scene_write_bench), BENCH_DIR (default /tmp/scene-deep-bench)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
write_bench=${WRITE_BENCH:-$(dirname "$scenetool")/scene_write_bench}
bench_dir=${BENCH_DIR:-/tmp/scene-deep-bench}
sizes="10000 100000 1000000"
many="10000 100000"
groups=300000
peers=1
while [ $# -gt 0 ]; do
    case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --many) many=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    --no-peers) peers=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
if [ ! -x "$scenetool" ]; then
    echo "no scenetool at $scenetool (build first, or set SCENETOOL)" >&2
    exit 2
fi
if [ $peers = 1 ] && ! command -v assimp >/dev/null; then
    echo "assimp not found (bash scripts/install-deps.sh --bench installs it); timing our tool only" >&2
    peers=0
fi
mkdir -p "$bench_dir"

# Sets seconds (wall), cpu (user + system) and text ("1.23 s cpu 0.80 45 MB",
# "timeout" or "failed ...") of a command. On a shared machine the processor
# time says what the program cost when the wall clock says how long it waited.
seconds=""
cpu=""
text=""
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$bench_dir/time" timeout 300 "$@" >/dev/null 2>"$bench_dir/err"
    local status=$?
    seconds=""
    cpu=""
    if [ $status = 124 ]; then text="timeout"; return; fi
    if [ $status != 0 ]; then
        text="failed (exit $status$( [ $status -gt 128 ] && echo ", signal $((status - 128))") $(tail -1 "$bench_dir/err" | cut -c1-60))"
        return
    fi
    seconds=$(awk 'END { print $1 }' "$bench_dir/time")
    cpu=$(awk 'END { print $2 + $3 }' "$bench_dir/time")
    text=$(awk 'END { printf "%.2f s cpu %.2f %.0f MB", $1, $2 + $3, $4 / 1024 }' "$bench_dir/time")
}

# Milliseconds per thousand nodes of each shape and step, printed at the end.
declare -A perThousand
steps="info render GLB OBJ"

row() {  # label shape nodes file
    local label=$1 shape=$2 nodes=$3 file=$4 ours="" oursCpu=""
    printf '%-20s %-6s' "$label" "$(du -h "$file" | cut -f1)"
    for step in $steps; do
        case $step in
        info) measure "$scenetool" info "$file"; ours=$seconds; oursCpu=$cpu ;;
        render) measure "$scenetool" render "$file" "$bench_dir/out.png" ;;
        GLB) measure "$scenetool" convert "$file" "$bench_dir/out.glb" ;;
        OBJ) measure "$scenetool" convert "$file" "$bench_dir/out.obj" ;;
        esac
        printf ' | %s %s' "$step" "$text"
        if [ -n "$seconds" ]; then
            perThousand[$shape,$nodes,$step]=$(awk -v s="$seconds" -v n="$nodes" 'BEGIN { printf "%.2f", s * 1e6 / n }')
        fi
    done
    if [ $peers = 1 ]; then
        measure assimp info "$file"
        printf ' | assimp info %s' "$text"
        if [ -n "$seconds" ] && [ -n "$ours" ]; then
            awk -v a="$seconds" -v o="$ours" -v ac="$cpu" -v oc="$oursCpu" \
                'BEGIN { printf " | assimp/ours %.1fx wall %.1fx cpu", a / (o > 0.005 ? o : 0.005), ac / (oc > 0.005 ? oc : 0.005) }'
        fi
    fi
    echo
}

echo "scenetool: $scenetool; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
    python3 "$repo/bench/generate_scenes.py" chain "$n" "$bench_dir/chain$n.gltf"
    row "chain $n" chain "$n" "$bench_dir/chain$n.gltf"
done
for n in $sizes; do
    python3 "$repo/bench/generate_scenes.py" flat "$n" "$bench_dir/flat$n.gltf"
    row "flat $n" flat "$n" "$bench_dir/flat$n.gltf"
done
for n in $many; do
    python3 "$repo/bench/generate_scenes.py" many "$n" "$bench_dir/many$n.obj"
    row "$n meshes OBJ" manyObj "$n" "$bench_dir/many$n.obj"
    python3 "$repo/bench/generate_scenes.py" many "$n" "$bench_dir/many$n.glb"
    row "$n meshes GLB" manyGlb "$n" "$bench_dir/many$n.glb"
done

echo
echo "milliseconds per thousand nodes (or meshes), by size: the same figure at every size is linear growth"
for shape in chain flat manyObj manyGlb; do
    list=$sizes
    case $shape in many*) list=$many ;; esac
    for step in $steps; do
        printf '%-8s %-7s' "$shape" "$step"
        for n in $list; do
            printf ' %9s' "${perThousand[$shape,$n,$step]:--}"
        done
        echo "   (at $list)"
    done
done

largest=$(echo $sizes | tr ' ' '\n' | sort -n | tail -1)
if [ -x "$write_bench" ]; then
    echo
    echo "conversions of $largest nodes by step (medians of 3; load $(cut -d' ' -f1-3 /proc/loadavg))"
    for shape in chain flat; do
        file=$bench_dir/$shape$largest.gltf
        python3 "$repo/bench/generate_scenes.py" $shape "$largest" "$file"
        "$write_bench" 3 "$file" "$bench_dir/steps.glb" "$bench_dir/steps.obj" | sed "s|^|$shape: |"
        if [ $peers = 1 ]; then
            for out in glb obj; do
                measure assimp export "$file" "$bench_dir/assimp.$out"
                echo "$shape: assimp export to $out: $text"
            done
        fi
        rm -f "$file" "$bench_dir"/steps.* "$bench_dir"/assimp.*
    done
else
    echo "no $write_bench: conversions by step left out" >&2
fi

if [ "$groups" -gt 0 ]; then
    echo
    python3 "$repo/bench/generate_scenes.py" many "$groups" "$bench_dir/groups$groups.obj"
    measure "$scenetool" convert "$bench_dir/groups$groups.obj" "$bench_dir/groups.glb"
    echo "OBJ of $groups usemtl groups to GLB: $text"
fi
