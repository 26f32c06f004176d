#!/usr/bin/env bash
# Times our reads and conversions of generated grid meshes beside the peer
# tools found on Debian, all in one run on the same machine, and prints the
# figures with their ratios. It checks nothing and fails no build: the numbers
# are for people to read.
#
# Usage: bench/run_conversion_bench.sh [--large] [--large-peers] [--sizes "N ..."] [--runs N]
#                                      [--timeout SECONDS] [--no-install] [--no-peers]
#   --large        add the 10M-triangle mesh, timed for our tool only
#   --large-peers  time the peers at 10M too (about an hour more: many of
#                  them take minutes per run there)
#   --sizes        triangle counts to measure instead of 200000 2000000
#   --runs         runs per peer measurement; the median is reported (default 3)
#   --our-runs     runs per measurement of our tool, which is cheap (default 5)
#   --timeout      per-command limit, reported as "timeout" (default 120)
#   --no-install   do not install the peer tools
#   --no-peers     time only our own tool
#   --profile      also profile our 2M reads and conversions with perf and
#                  print where their time goes
# Environment:
#   SCENETOOL      our command-line tool (default: build/bin/scenetool)
#   GENERATE_MESH  the mesh generator (default: beside SCENETOOL, else compiled here)
#   BENCH_DIR      where meshes and outputs go (default: /tmp/scene-bench)
#   BENCH_MEMORY_LIMIT_GB  address-space limit per command, so that a peer
#                  cannot push the shared machine into the OOM killer (default 12)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scenetool=${SCENETOOL:-$repo/build/bin/scenetool}
bench_dir=${BENCH_DIR:-/tmp/scene-bench}
memory_limit_gb=${BENCH_MEMORY_LIMIT_GB:-12}
sizes=(200000 2000000)
runs=3
our_runs=5
timeout_s=120
install=1
peers=1

while [[ $# -gt 0 ]]; do
  case "$1" in
    --large) large=1 ;;
    --large-peers) large=1; large_peers=1 ;;
    --sizes) read -r -a sizes <<<"$2"; shift ;;
    --runs) runs=$2; shift ;;
    --our-runs) our_runs=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --no-install) install=0 ;;
    --no-peers) peers=0 ;;
    --profile) profile=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run_conversion_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n "${large:-}" ]] && sizes+=(10000000)
# Peers are timed at sizes up to this many triangles.
peer_limit=2000000
[[ -n "${large_peers:-}" ]] && peer_limit=1000000000

if [[ $install -eq 1 && $peers -eq 1 ]]; then
  bash "$repo/scripts/install-deps.sh" --bench || { echo "installing the peer tools failed" >&2; exit 1; }
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "GNU time (/usr/bin/time) is needed for peak memory; install the package 'time'" >&2
  exit 1
fi
have_ours=1
if [[ ! -x "$scenetool" ]]; then
  echo "note: $scenetool not found (set SCENETOOL); only peers are timed" >&2
  have_ours=0
fi

mkdir -p "$bench_dir/mesh" "$bench_dir/out" "$bench_dir/log"
generator=${GENERATE_MESH:-$(dirname "$scenetool")/generate_mesh}
if [[ ! -x "$generator" ]]; then
  generator=$bench_dir/generate_mesh
  if [[ ! -x "$generator" || "$repo/bench/generate_mesh.cpp" -nt "$generator" ]]; then
    c++ -std=c++20 -O2 -o "$generator" "$repo/bench/generate_mesh.cpp" || exit 1
  fi
fi

label() {
  local n=$1
  if (( n % 1000000 == 0 )); then echo "$((n / 1000000))M"
  elif (( n % 1000 == 0 )); then echo "$((n / 1000))k"
  else echo "$n"; fi
}

# ---------------------------------------------------------------- measuring

# results[key] = "seconds rss_mb" or "timeout" / "fail" / "oom"
declare -A results
declare -A checks

# measure KEY CMD...: median wall time and median peak RSS of $runs runs
# ($our_runs for our tool).
# A run that times out or fails ends the series: repeating a two-minute
# timeout tells nothing new.
measure() {
  local key=$1; shift
  local times=() rsss=() i status start end rss_file log count=$runs
  [[ "$key" == ours\|* ]] && count=$our_runs
  rss_file=$bench_dir/log/time.txt
  log=$bench_dir/log/${key//[^A-Za-z0-9._-]/_}.log
  for ((i = 0; i < count; ++i)); do
    [[ -n "${before_run:-}" ]] && eval "$before_run"
    start=$EPOCHREALTIME
    ( ulimit -v $((memory_limit_gb * 1024 * 1024))
      exec /usr/bin/time -v -o "$rss_file" timeout -k 5 "$timeout_s" "$@" ) >"$log" 2>&1
    status=$?
    end=$EPOCHREALTIME
    if [[ $status -eq 124 || $status -eq 137 ]]; then results[$key]=timeout; return; fi
    if [[ $status -ne 0 ]]; then
      if grep -qiE "bad_alloc|out of memory|cannot allocate" "$log"; then results[$key]=oom
      else results[$key]="fail"; fi
      return
    fi
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
    rsss+=("$(awk '/Maximum resident set size/ { printf "%.0f", $NF / 1024 }' "$rss_file")")
  done
  results[$key]="$(median "${times[@]}") $(median "${rsss[@]}")"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

seconds() { local r=${results[$1]:-}; [[ -z "$r" ]] && { echo "-"; return; }; echo "${r%% *}"; }
megabytes() { local r=${results[$1]:-}; [[ "$r" == *" "* ]] || { echo "-"; return; }; echo "${r#* }"; }
cell() {
  local r=${results[$1]:-}
  [[ -z "$r" ]] && { echo "-"; return; }
  [[ "$r" == *" "* ]] || { echo "$r"; return; }
  printf '%.3fs/%dM' "${r%% *}" "${r#* }"
}
is_number() { [[ "$1" =~ ^[0-9.]+$ ]]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }'; }

triangles_of() {
  "$scenetool" info "$1" --json 2>/dev/null | grep -o '"triangles":[0-9]*' | cut -d: -f2
}
vertices_of() {
  "$scenetool" info "$1" --json 2>/dev/null | grep -o '"vertices":[0-9]*' | cut -d: -f2
}

# ---------------------------------------------------------------- inputs

echo "== machine: $(nproc) cores; $(uptime | sed 's/.*load average/load average/')"
echo "== meshes in $bench_dir/mesh"
for n in "${sizes[@]}"; do
  prefix=$bench_dir/mesh/grid_$(label "$n")
  if [[ ! -s "${prefix}.glb" || "$generator" -nt "${prefix}.glb" ]]; then
    echo -n "   $(label "$n"): "
    "$generator" "$n" "$prefix" stl ply obj obj-full glb || exit 1
  fi
done

formats=(stl ply obj glb)
read_inputs=(stl ply obj obj_full glb)
input_file() { # size input-name
  local base
  base=$bench_dir/mesh/grid_$(label "$1")
  case "$2" in obj_full) echo "${base}_full.obj" ;; *) echo "$base.$2" ;; esac
}
warm() { cat "$1" >/dev/null; }

# What Assimp needs to give the same welded, normal-ready mesh as our reader.
# STL facet normals keep every corner apart, so they are dropped before the
# join; without that the join takes many times longer and welds nothing.
assimp_weld_flags() {
  case "$1" in
    stl) echo "-dn -gsn -jiv -tri" ;;
    *) echo "-gsn -jiv -tri" ;;
  esac
}
assimp_format_id() {
  case "$1" in stl) echo stlb ;; ply) echo plyb ;; obj) echo obj ;; glb) echo glb2 ;; esac
}

# ---------------------------------------------------------------- reads

declare -A welded
for n in "${sizes[@]}"; do
  size=$(label "$n")
  for in in "${read_inputs[@]}"; do
    file=$(input_file "$n" "$in")
    warm "$file"
    echo "   read $in $size"
    measure "cat|$in|$size" cat "$file"
    if [[ $have_ours -eq 1 ]]; then
      measure "ours|read|$in|$size" "$scenetool" info "$file"
      welded["ours|$in|$size"]=$(vertices_of "$file")
    fi
    if [[ $peers -eq 1 && $n -le $peer_limit ]]; then
      measure "assimp-raw|read|$in|$size" assimp info "$file" -r
      read -r -a flags <<<"$(assimp_weld_flags "${in%_full}")"
      measure "assimp|read|$in|$size" assimp info "$file" "${flags[@]}"
      welded["assimp|$in|$size"]=$(awk '/^Vertices:/ { print $2; exit }' \
        "$bench_dir/log/assimp_read_${in}_${size}.log" 2>/dev/null)
    fi
  done
done

# ---------------------------------------------------------------- conversions

# Which peer converts which pair. osgconv has no glTF and no PLY writer;
# ctmconv has no glTF; gltfpack writes only glTF and reads OBJ or glTF.
supports() { # tool from to
  case "$1" in
    assimp) return 0 ;;
    osgconv) [[ "$2" != glb && ( "$3" == obj || "$3" == stl ) ]] ;;
    ctmconv) [[ "$2" != glb && "$3" != glb ]] ;;
    gltfpack) [[ "$2" == obj && "$3" == glb ]] ;;
  esac
}
peer_command() { # tool from to in out; sets cmd
  case "$1" in
    assimp) cmd=(assimp export "$4" "$5" -f"$(assimp_format_id "$3")")
            read -r -a flags <<<"$(assimp_weld_flags "$2")"; cmd+=("${flags[@]}") ;;
    osgconv) cmd=(osgconv "$4" "$5") ;;
    ctmconv) cmd=(ctmconv "$4" "$5") ;;
    gltfpack) cmd=(gltfpack -i "$4" -o "$5") ;;
  esac
}
peer_tools=(assimp osgconv ctmconv gltfpack)

for n in "${sizes[@]}"; do
  size=$(label "$n")
  for from in "${formats[@]}"; do
    for to in "${formats[@]}"; do
      [[ "$from" == "$to" ]] && continue
      in=$(input_file "$n" "$from")
      warm "$in"
      echo "   convert $from -> $to $size"
      pair="$from>$to"
      out_dir=$bench_dir/out
      if [[ $have_ours -eq 1 ]]; then
        out=$out_dir/ours.$to
        before_run="rm -f '$out'"
        measure "ours|$pair|$size" "$scenetool" convert "$in" "$out"
        before_run=
        # Read back, the output must give the same triangles over the same
        # welded vertices as the input.
        if [[ -s "$out" ]]; then
          got=$(triangles_of "$out"); got_vertices=$(vertices_of "$out")
          if [[ "$got" != "$n" ]]; then checks["$pair|$size"]="tris:${got:-unreadable}"
          elif [[ "$got_vertices" != "${welded[ours|$from|$size]:-}" ]]; then checks["$pair|$size"]="verts:$got_vertices"
          else checks["$pair|$size"]=ok; fi
        fi
        rm -f "$out_dir"/ours.*
      fi
      if [[ $peers -eq 1 && $n -le $peer_limit ]]; then
        for tool in "${peer_tools[@]}"; do
          supports "$tool" "$from" "$to" || continue
          out=$out_dir/$tool.$to
          before_run="rm -f '$out'"
          peer_command "$tool" "$from" "$to" "$in" "$out"
          measure "$tool|$pair|$size" "${cmd[@]}"
          before_run=
          # Peers may exit 0 without writing anything.
          [[ "${results[$tool|$pair|$size]}" != timeout && ! -s "$out" ]] && results[$tool|$pair|$size]=fail
          rm -f "$out_dir/$tool".*
        done
      fi
    done
  done
done

# ---------------------------------------------------------------- report

echo
echo "== reading (median of $our_runs runs of ours, $runs of each peer, warm cache; time/peak RSS; vertices after welding)"
printf '%-8s %-5s %-7s %-15s %-9s %-15s %-15s %-9s %-7s %-7s\n' \
  input size cat ours ours-verts assimp-raw assimp-welded asm-verts speed mem
for n in "${sizes[@]}"; do
  size=$(label "$n")
  for in in "${read_inputs[@]}"; do
    ours_t=$(seconds "ours|read|$in|$size"); peer_t=$(seconds "assimp|read|$in|$size")
    ours_m=$(megabytes "ours|read|$in|$size"); peer_m=$(megabytes "assimp|read|$in|$size")
    speed=-; mem=-
    if is_number "$ours_t" && is_number "$peer_t"; then
      speed="$(ratio "$peer_t" "$ours_t")x"
      mem="1/$(ratio "$peer_m" "$ours_m")"
    fi
    printf '%-8s %-5s %-7s %-15s %-9s %-15s %-15s %-9s %-7s %-7s\n' "$in" "$size" \
      "$(seconds "cat|$in|$size")" "$(cell "ours|read|$in|$size")" "${welded[ours|$in|$size]:--}" \
      "$(cell "assimp-raw|read|$in|$size")" "$(cell "assimp|read|$in|$size")" \
      "${welded[assimp|$in|$size]:--}" "$speed" "$mem"
  done
done

echo
echo "== conversions (median of $our_runs/$runs runs; time/peak RSS; 'check' reads our output back;"
echo "   'write' is our conversion's time less our read of the same input)"
printf '%-8s %-5s %-15s %-6s %-6s %-15s %-15s %-15s %-15s %-9s %-7s\n' \
  pair size ours check write assimp osgconv ctmconv gltfpack fastest peer/ours
declare -A fastest_tool fastest_time
for n in "${sizes[@]}"; do
  size=$(label "$n")
  for from in "${formats[@]}"; do
    for to in "${formats[@]}"; do
      [[ "$from" == "$to" ]] && continue
      pair="$from>$to"
      best=; best_t=
      for tool in "${peer_tools[@]}"; do
        t=$(seconds "$tool|$pair|$size")
        if is_number "$t" && { [[ -z "$best_t" ]] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; }; then
          best=$tool; best_t=$t
        fi
      done
      fastest_tool[$pair|$size]=$best; fastest_time[$pair|$size]=$best_t
      ours_t=$(seconds "ours|$pair|$size")
      r=-; write=-
      is_number "$ours_t" && [[ -n "$best_t" ]] && r="$(ratio "$best_t" "$ours_t")x"
      read_t=$(seconds "ours|read|$from|$size")
      is_number "$ours_t" && is_number "$read_t" &&
        write=$(awk -v a="$ours_t" -v b="$read_t" 'BEGIN { printf "%.3f", a - b }')
      printf '%-8s %-5s %-15s %-6s %-6s %-15s %-15s %-15s %-15s %-9s %-7s\n' "$pair" "$size" \
        "$(cell "ours|$pair|$size")" "${checks[$pair|$size]:--}" "$write" \
        "$(cell "assimp|$pair|$size")" "$(cell "osgconv|$pair|$size")" \
        "$(cell "ctmconv|$pair|$size")" "$(cell "gltfpack|$pair|$size")" "${best:--}" "$r"
    done
  done
done

if [[ $have_ours -eq 1 && ${#sizes[@]} -gt 1 ]]; then
  echo
  echo "== growth of our time (microseconds per triangle at each size; flat means linear)"
  header="operation     "
  for n in "${sizes[@]}"; do header+=$(printf ' %9s' "$(label "$n")"); done
  echo "$header   time growth vs triangle growth, step by step"
  # Each step's time ratio beside its size ratio: a process start and a thread
  # pool cost the same at every size, so the small steps grow less than linearly.
  growth_row() { # name key-prefix
    local line n t steps='' previous_t='' previous_n=''
    line=$(printf '%-14s' "$1")
    for n in "${sizes[@]}"; do
      t=$(seconds "$2|$(label "$n")")
      if is_number "$t"; then
        line+=$(awk -v t="$t" -v n="$n" 'BEGIN { printf " %9.3f", t * 1e6 / n }')
        [[ -n "$previous_t" ]] && steps+=$(awk -v a="$previous_t" -v b="$t" -v m="$previous_n" -v n="$n" \
          'BEGIN { printf "   %.1fx for %.0fx", b / a, n / m }')
        previous_t=$t; previous_n=$n
      else
        line+=$(printf ' %9s' "$t")
      fi
    done
    echo "$line$steps"
  }
  for in in "${read_inputs[@]}"; do growth_row "read $in" "ours|read|$in"; done
  for from in "${formats[@]}"; do
    for to in "${formats[@]}"; do
      [[ "$from" == "$to" ]] || growth_row "$from>$to" "ours|$from>$to"
    done
  done
fi

if [[ $have_ours -eq 1 && $peers -eq 1 ]]; then
  echo
  echo "== against the targets"
  target_size=$(label 2000000)
  for n in "${sizes[@]}"; do [[ $n -eq 2000000 ]] || continue
    for in in stl ply obj; do
      ours_t=$(seconds "ours|read|$in|$target_size"); peer_t=$(seconds "assimp|read|$in|$target_size")
      ours_m=$(megabytes "ours|read|$in|$target_size"); peer_m=$(megabytes "assimp|read|$in|$target_size")
      if is_number "$ours_t" && is_number "$peer_t"; then
        verdict=$(awk -v ot="$ours_t" -v pt="$peer_t" -v om="$ours_m" -v pm="$peer_m" \
          'BEGIN { print ((pt / ot >= 20 && om * 10 <= pm) ? "met" : "MISSED") }')
        echo "welded 2M read of $in: $(ratio "$peer_t" "$ours_t")x faster than Assimp (target 20x), memory 1/$(ratio "$peer_m" "$ours_m") (target 1/10): $verdict"
      else
        echo "welded 2M read of $in: ours $ours_t, Assimp $peer_t: not comparable"
      fi
    done
    for from in "${formats[@]}"; do
      for to in "${formats[@]}"; do
        [[ "$from" == "$to" ]] && continue
        pair="$from>$to"
        ours_t=$(seconds "ours|$pair|$target_size"); best_t=${fastest_time[$pair|$target_size]}
        if is_number "$ours_t" && [[ -n "$best_t" ]]; then
          r=$(ratio "$best_t" "$ours_t")
          verdict=$(awk -v r="$r" 'BEGIN { print (r >= 5 ? "met" : "MISSED") }')
          echo "convert $pair 2M: ${r}x faster than the fastest peer (${fastest_tool[$pair|$target_size]} ${best_t}s; target 5x): $verdict"
        else
          echo "convert $pair 2M: ours $ours_t, fastest peer ${best_t:-none finished}: not comparable"
        fi
      done
    done
  done
fi
failures=$(for key in "${!results[@]}"; do
  [[ "$key" == ours\|* && "${results[$key]}" == fail ]] && echo "$key"; done | sort)
if [[ -n "$failures" ]]; then
  echo
  echo "== why our runs failed (first line of each log)"
  while read -r key; do
    echo "$key: $(head -n 1 "$bench_dir/log/${key//[^A-Za-z0-9._-]/_}.log")"
  done <<<"$failures"
fi
if [[ -n "${profile:-}" && $have_ours -eq 1 && -f "$(input_file 2000000 stl)" ]] && command -v perf >/dev/null; then
  echo
  echo "== where our time goes at 2M (perf: share of CPU samples by function, all threads;"
  echo "   kernel copy_folio_from_iter is writing the output, clear_page/page faults are fresh memory)"
  profile_one() { # title command...
    local title=$1; shift
    local data=$bench_dir/log/perf.data
    perf record -q -F 2000 -o "$data" "$@" >/dev/null 2>&1 || { echo "$title: perf failed"; return; }
    echo "-- $title"
    # Template-heavy names are cut down to the project functions they name,
    # outermost first: "parallelFor > weldCorners > readBinary".
    perf report -i "$data" --stdio --no-children --sort dso,symbol 2>/dev/null | perl -ne '
      next unless /^\s*([\d.]+%)\s+(\S+)\s+\[.\]\s+(.*?)[\s-]*$/;
      my ($share, $dso, $symbol) = ($1, $2, $3);
      (my $plain = $symbol) =~ s/\(anonymous namespace\):://g;
      my (@names, %seen);
      for my $name ($plain =~ /osg::([A-Za-z_][A-Za-z_0-9:]*[A-Za-z_0-9])/g) {
        next if $name =~ /^(FCPtr|Node|NodePtr)$/ || $seen{$name}++;
        push @names, $name;
      }
      my $shown = @names ? join(" > ", @names[0 .. ($#names < 2 ? $#names : 2)]) : substr($symbol, 0, 80);
      $dso =~ s/^\[kernel\.kallsyms\]$/kernel/;
      printf "   %7s %-10s %s\n", $share, substr($dso, 0, 10), $shown;
      exit if ++$count == 8;'
  }
  for in in stl ply obj; do
    profile_one "read $in" "$scenetool" info "$(input_file 2000000 "$in")"
  done
  for from in "${formats[@]}"; do
    for to in "${formats[@]}"; do
      [[ "$from" == "$to" ]] && continue
      profile_one "convert $from>$to" "$scenetool" convert "$(input_file 2000000 "$from")" "$bench_dir/out/ours.$to"
      rm -f "$bench_dir"/out/ours.*
    done
  done
fi

echo
echo "== load after the run: $(uptime | sed 's/.*load average/load average/')"
