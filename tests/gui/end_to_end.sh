#!/usr/bin/env bash
# Drives the real program on the X server in DISPLAY as a user would, through
# the real file chooser: open a model, see it, convert it, leave with Escape.
# Usage: end_to_end.sh <scene-converter> <work folder>
set -euo pipefail

program=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
log=$work/program.log

fail() {
  echo "FAIL: $*" >&2
  /usr/bin/import -window root "$work/failure.png" 2>/dev/null || true
  echo "screen at the failure: $work/failure.png" >&2
  [[ -f $log ]] && sed 's/^/program: /' "$log" >&2
  exit 1
}

# No xdotool call may hang the test, whatever the X server does.
xdo() { timeout 10 xdotool "$@"; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# A search walks every window, and one that closes during the walk makes
# xdotool fail with BadWindow: that search is tried again, not taken as an end.
window_named() {
  local found attempt
  for attempt in 1 2 3; do
    if found=$(xdo search --onlyvisible --name "$1" 2>/dev/null); then
      head -n 1 <<<"$found"
      return 0
    fi
    sleep 0.2
  done
  return 0
}
has_window() { [[ -n $(window_named "$1") ]]; }
# The colour of one screen pixel as "r g b", read from a screenshot.
pixel() {
  /usr/bin/import -window root "$work/shot.png"
  /usr/bin/convert "$work/shot.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:
}
reddish_at() {
  local r g b
  read -r r g b < <(pixel "$1" "$2")
  ((r > 60 && r > 2 * g && r > 2 * b))
}

# A red square facing the camera.
cat > "$work/square.mtl" <<'MTL'
newmtl red
Kd 1 0 0
MTL
cat > "$work/square.obj" <<'OBJ'
mtllib square.mtl
v -1 -1 0
v 1 -1 0
v 1 1 0
v -1 1 0
vn 0 0 1
usemtl red
f 1//1 2//1 3//1
f 1//1 3//1 4//1
OBJ

# Arguments are ignored: the program must start the same with one.
"$program" "$work/square.obj" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT

title="wxWidgets and OpenSG - Cross Platform Converter"
wait_for 30 has_window "$title" || fail "the main window did not appear"
main=$(window_named "$title")
has_window "Choose a file" && fail "a file was opened from the command line"
xprop -id "$main" _NET_WM_ICON | grep -q "Icon (32 x 32)" || fail "the window has no 32x32 icon"
# No window manager places or sizes it: give it room and put the pointer on it.
xdo windowsize "$main" 640 480 windowmove "$main" 0 0
sleep 0.5
xdo mousemove --window "$main" 320 300
xdo windowfocus --sync "$main" 2>/dev/null || true

# Picks a menu command by its mnemonics and answers the file dialog that
# follows by typing a path; $5 is the key that makes the path's field editable.
through_dialog() {
  local menu=$1 item=$2 title=$3 path=$4 edit_key=$5
  # A loaded machine may take the item's key before the menu is up: the menu
  # is tried again, after Escape closes whatever did open.
  local attempt
  for attempt in 1 2 3; do
    xdo mousemove --window "$main" 320 300
    xdo windowfocus --sync "$main" 2>/dev/null || true
    xdo key --clearmodifiers "alt+$menu"
    sleep $((attempt)).3
    xdo key "$item"
    wait_for $((10 * attempt)) has_window "$title" && break
    ((attempt < 3)) || fail "the dialog \"$title\" did not appear"
    xdo key Escape
    sleep 0.5
  done
  xdo windowfocus --sync "$(window_named "$title")" 2>/dev/null || true
  sleep 0.5
  xdo key "$edit_key"
  sleep 0.2
  xdo type --delay 20 "$path"
  sleep 0.3
  xdo key Return
  wait_for 20 bash -c "! xdotool search --onlyvisible --name '$title' | grep -q ." ||
    fail "the dialog \"$title\" did not close"
}

# File > Open, then the real chooser.
through_dialog f o "Choose a file" "$work/square.obj" ctrl+l

# The model shows red in the middle of the view.
read -r x y width height < <(xdo getwindowgeometry --shell "$main" |
  awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
wait_for 20 reddish_at $((x + width / 2)) $((y + height / 2 + 10)) ||
  fail "the screenshot does not show the model (middle pixel $(pixel $((x + width / 2)) $((y + height / 2 + 10))))"
echo "open: the model is shown"

# Tools > Convert through the real save dialog, to OBJ, which keeps the colour.
output=$work/converted.obj
through_dialog t c "Choose the file name" "$output" ctrl+a
wait_for 20 has_window "$output" || fail "no completion message named $output"
[[ -s $output ]] || fail "nothing was written to $output"
[[ $(grep -c '^f ' "$output") == 2 ]] || fail "$output does not hold the two triangles"
message=$(window_named "$output")
xdo windowfocus --sync "$message" 2>/dev/null || true
xdo key Return
wait_for 20 bash -c "! xdotool search --onlyvisible --name '$output' | grep -q ." ||
  fail "the completion message did not close"
wait_for 20 reddish_at $((x + width / 2)) $((y + height / 2 + 10)) || fail "the converted model is not shown"
echo "convert: $output written and shown"

# Escape in the view ends the program with status 0.
xdo windowfocus --sync "$main" 2>/dev/null || true
xdo mousemove --window "$main" 320 300
sleep 0.3
xdo key Escape
for _ in $(seq 1 100); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -0 $pid 2>/dev/null && fail "Escape did not end the program"
trap - EXIT
status=0
wait $pid || status=$?
((status == 0)) || fail "the program ended with status $status"
echo "escape: ended with status 0"
