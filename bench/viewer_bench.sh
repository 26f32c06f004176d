#!/usr/bin/env bash
# The viewer as its user meets it, beside f3d's window on the same file, on
# one virtual display (Xvfb, 1280x1024, 24 bits; the view about 1024x768):
#   shown_s    ours: from Return in the Open dialog to the model on screen;
#              f3d: from its launch with the file to the model on screen.
#   drag_fps   distinct pictures a second while the left button is held
#              and the pointer moves (a scripted drag of 2 to 30 s, long
#              enough for 10 pictures where a view is slow).
# The screen is read every few milliseconds (screen_watch); the model is on
# screen when the picture that the view settles on first appears. It checks
# nothing and fails no build: the figures are for people to read.
#
# Usage: bench/viewer_bench.sh [FILE...]
#   (default: the scan-like 2M and 10M PLY meshes of bench/render_bench.sh)
# Environment:
#   BIN_DIR    where scene-converter, screen_watch and generate_mesh are (default: build/bin)
#   BENCH_DIR  where generated meshes go (default: /tmp/scene-render-bench)
#   VIEWER_BENCH_KEEP_LOG  a file to keep our program's output in
#   VIEWER_BENCH_OURS_ONLY set: f3d's window is not measured
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-$repo/build/bin}
bench_dir=${BENCH_DIR:-/tmp/scene-render-bench}

if [[ ${1:-} != --inside ]]; then
  for tool in scene-converter screen_watch generate_mesh; do
    [[ -x $bin_dir/$tool ]] || { echo "viewer_bench.sh: $bin_dir/$tool not found; build first or set BIN_DIR" >&2; exit 1; }
  done
  for tool in xvfb-run xdotool; do
    command -v $tool >/dev/null || { echo "viewer_bench.sh: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  files=("$@")
  if [[ ${#files[@]} -eq 0 ]]; then
    mkdir -p "$bench_dir"
    for triangles in 2000000 10000000; do
      prefix=$bench_dir/scan-$triangles
      [[ -s $prefix.ply ]] || "$bin_dir/generate_mesh" --scan "$triangles" "$prefix" ply >/dev/null || exit 1
      files+=("$prefix.ply")
    done
  fi
  echo "== the viewer under Xvfb on $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" env BIN_DIR="$bin_dir" GSETTINGS_BACKEND=memory \
    bash "$0" --inside "${files[@]}"
fi
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xdo() { timeout 20 xdotool "$@"; }
title="wxWidgets and OpenSG - Cross Platform Converter"

# Waits (at most 300 s) until the picture has changed after $2 and then
# neither it nor the CPU time of process $3 has moved for 3 s (a screen
# that stands still while the file is read is not yet the model), then
# prints the seconds from $2 to the first appearance of the final picture.
settled_after() {
  local log=$1 since=$2 pid=$3 deadline=$((SECONDS + 300))
  local ticks=-1 busy_at=$EPOCHREALTIME
  while ((SECONDS < deadline)); do
    sleep 0.5
    local now=$EPOCHREALTIME
    local used
    used=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [[ $used != "$ticks" ]] && { ticks=$used; busy_at=$now; }
    local last
    last=$(tail -n 1 "$log" | cut -d' ' -f1)
    if [[ -n $last ]] && awk -v l="$last" -v s="$since" -v b="$busy_at" -v n="$now" \
      'BEGIN { exit !(l >= s && n - l > 3 && n - b > 3) }'; then
      break
    fi
  done
  local final
  final=$(tail -n 1 "$log" | cut -d' ' -f2)
  awk -v s="$since" -v f="$final" '$1 >= s && $2 == f { printf "%.2f", $1 - s; found = 1; exit }
                                   END { if (!found) printf "none" }' "$log"
}

# Waits (at most 60 s) until the CPU time of process $1 has not moved for
# $2 seconds.
idle_for() {
  local pid=$1 still=$2 deadline=$((SECONDS + 60)) ticks=-1 since=$EPOCHREALTIME
  while ((SECONDS < deadline)); do
    sleep 0.2
    local used
    used=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || return
    [[ $used != "$ticks" ]] && { ticks=$used; since=$EPOCHREALTIME; }
    awk -v s="$since" -v n="$EPOCHREALTIME" -v w="$still" 'BEGIN { exit !(n - s >= w) }' && return
  done
}

# Drags with the left button across the middle of window $1 of process $3
# and prints the distinct pictures a second that $2 saw while the button
# was held. The drag goes on for at least 2 s and until 10 pictures have
# come or 30 s have gone: a view that needs seconds a picture would show
# none in a short drag, and its rate would read 0.
drag_fps() {
  local window=$1 log=$2 pid=$3
  local x y w h
  read -r x y w h < <(xdo getwindowgeometry --shell "$window" |
    awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
  xdo mousemove $((x + w / 2 - 100)) $((y + h / 2))
  # What the pointer's arrival set off is not part of the drag.
  idle_for "$pid" 1
  local start=$EPOCHREALTIME
  xdo mousedown 1
  local step=0 pictures=0 elapsed=0
  while :; do
    local moves=()
    for ((i = 0; i < 25; ++i, ++step)); do
      moves+=(mousemove_relative -- $(((step / 100) % 2 ? -2 : 2)) $(((step / 20) % 2 ? -1 : 1)) sleep 0.01)
    done
    xdo "${moves[@]}"
    read -r pictures elapsed < <(awk -v s="$start" -v n="$EPOCHREALTIME" '$1 > s { k++ } END { print k + 0, n - s }' "$log")
    awk -v p="$pictures" -v e="$elapsed" 'BEGIN { exit !(e >= 2 && (p >= 10 || e >= 30)) }' && break
  done
  xdo mouseup 1
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" '$1 > s && $1 <= e { n++ } END { printf "%.1f", n / (e - s) }' "$log"
}

for file in "$@"; do
  echo "-- $(basename "$file") ($(du -h "$file" | cut -f1))"

  # Ours: the program is up first; the clock starts at Return in the dialog.
  "$bin_dir/scene-converter" >"$work/ours.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do [[ -n $(xdo search --onlyvisible --name "$title" 2>/dev/null) ]] && break; sleep 0.2; done
  main=$(xdo search --onlyvisible --name "$title" | head -n 1)
  xdo windowsize "$main" 1024 800 windowmove "$main" 0 0
  sleep 1
  "$bin_dir/screen_watch" 900 >"$work/ours.watch" &
  watch=$!
  xdo mousemove --window "$main" 300 300
  xdo windowfocus --sync "$main" 2>/dev/null || true
  xdo key --clearmodifiers alt+f
  sleep 1
  xdo key o
  for _ in $(seq 1 100); do [[ -n $(xdo search --onlyvisible --name "Choose a file" 2>/dev/null) ]] && break; sleep 0.2; done
  dialog=$(xdo search --onlyvisible --name "Choose a file" | head -n 1)
  xdo windowfocus --sync "$dialog" 2>/dev/null || true
  sleep 0.5
  xdo key ctrl+l
  sleep 0.3
  xdo type --delay 10 "$file"
  sleep 0.5
  start=$EPOCHREALTIME
  xdo key Return
  ours_shown=$(settled_after "$work/ours.watch" "$start" $pid)
  ours_fps=$(drag_fps "$main" "$work/ours.watch" $pid)
  kill $watch $pid 2>/dev/null
  wait $pid 2>/dev/null
  [[ -n ${VIEWER_BENCH_KEEP_LOG:-} ]] && cp "$work/ours.log" "$VIEWER_BENCH_KEEP_LOG"

  line="   ours: shown ${ours_shown} s after Return, drag ${ours_fps} pictures/s"
  if [[ -z ${VIEWER_BENCH_OURS_ONLY:-} ]] && command -v f3d >/dev/null; then
    "$bin_dir/screen_watch" 900 >"$work/f3d.watch" &
    watch=$!
    sleep 0.5
    start=$EPOCHREALTIME
    f3d --resolution=1024,768 "$file" >"$work/f3d.log" 2>&1 &
    pid=$!
    f3d_shown=$(settled_after "$work/f3d.watch" "$start" $pid)
    window=$(xdo search --onlyvisible --pid $pid 2>/dev/null | head -n 1)
    [[ -n $window ]] || window=$(xdo search --onlyvisible --name "F3D|f3d" 2>/dev/null | head -n 1)
    f3d_fps=none
    [[ -n $window ]] && f3d_fps=$(drag_fps "$window" "$work/f3d.watch" $pid)
    kill $watch $pid 2>/dev/null
    wait $pid 2>/dev/null
    line+="; f3d: shown ${f3d_shown} s after launch, drag ${f3d_fps} pictures/s"
    line+=$(awk -v a="$ours_shown" -v b="$f3d_shown" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf " (f3d/ours shown %.2f)", b / a }')
  else
    line+="; f3d missing (scripts/install-deps.sh --bench)"
  fi
  echo "$line"
done
