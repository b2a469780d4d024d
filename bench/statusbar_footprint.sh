#!/usr/bin/env bash
# Resident size, idle CPU and start-up time of the tray with the desktop
# status bar (its Qt module on a virtual display with an XEmbed tray), with
# the headless one (no display), and of a build without Qt at all, the
# floor the headless tray is held to, measured side by side in one run.
# Resident size and idle CPU are taken with the server child running;
# start-up is the time from the program's start to its ready marker,
# without the automatic start, over repeated runs (median).
#   bench/statusbar_footprint.sh [SECONDS] [RUNS]   (after scripts/build; default 60, 20)
# The build without Qt is configured in build-noqt/ (the desktop module
# off). TRAY_BIN and FLOOR_BIN name other programs to measure instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-20}
bin=${TRAY_BIN:-$PWD/build/bin/kestrivale-tray}
floor=${FLOOR_BIN:-}
runtime=$PWD/build/fixtures/runtime
if [ -z "$floor" ]; then
  cmake -S . -B build-noqt -DCMAKE_BUILD_TYPE=Release -DKESTRIVALE_DESKTOP=OFF -DKESTRIVALE_TESTS=OFF >/dev/null
  cmake --build build-noqt --parallel "$(nproc)" --target kestrivale-tray >/dev/null
  floor=$PWD/build-noqt/bin/kestrivale-tray
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Bounded wait for a condition, polled every 0.01 s.
await() {
  local bound=$1; shift
  for _ in $(seq $((bound * 100))); do "$@" && return 0; sleep 0.01; done
  echo "statusbar_footprint: timed out waiting for: $*" >&2
  exit 1
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>/dev/null &
pids+=($!)
await 20 test -s "$work/display"
display=:$(cat "$work/display")
DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 100 --heighttype pixel --height 30 \
  >/dev/null 2>&1 &
pids+=($!)
await 20 sh -c "DISPLAY=$display xdotool search --onlyvisible --name '^panel\$' >/dev/null"

# start NAME PROGRAM [VAR=value...]: a tray with its own folders and a free
# port; its id in $work/NAME/pid.
start() {
  local name=$1 program=$2; shift 2
  local dir=$work/$name
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  rm -f "$dir/ready"
  env -i PATH="$PWD/tests/fixtures/bin:/usr/bin:/bin" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
    KESTRIVALE_TRAY_DATA_DIR="$dir/data" KESTRIVALE_RUNTIME_DIR="$runtime" KESTRIVALE_PORT=0 \
    KESTRIVALE_UPDATE_FEED_URL=http://127.0.0.1:9/manifest.json KESTRIVALE_TRAY_READY_FILE="$dir/ready" \
    KESTRIVALE_STATUSBAR_SOCKET="$dir/bar.sock" "$@" "$program" >/dev/null 2>&1 &
  pids+=($!)
  echo $! >"$dir/pid"
}
quit() {
  scripts/statusbar "$work/$1/bar.sock" "click 10" >/dev/null
  local pid
  pid=$(cat "$work/$1/pid")
  await 20 sh -c "! kill -0 $pid 2>/dev/null"
  wait "$pid" 2>/dev/null || true
}
running() { scripts/statusbar "$work/$1/bar.sock" menu 2>/dev/null | grep -q 'running on port'; }
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rssKiB() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
qtMapped() { grep -q libQt6 "/proc/$1/maps" && echo yes || echo no; }

# The three side by side, each as it is in use: desktop, headless, floor.
variants=(desktop headless floor)
launch() {
  case $1 in
    desktop) start desktop "$bin" DISPLAY="$display" "${@:2}" ;;
    headless) start headless "$bin" "${@:2}" ;;
    floor) start floor "$floor" "${@:2}" ;;
  esac
}

# Start-up: the launches take turns, so that the machine's load falls on
# all three alike. The ready marker holds the time it was written, in ms.
declare -A startup
for _ in $(seq "$runs"); do
  for v in "${variants[@]}"; do
    t0=$(date +%s%3N)
    launch "$v" KESTRIVALE_TRAY_NO_AUTOSTART=1
    # Milliseconds since the epoch: thirteen digits once written whole.
    await 20 grep -sqxE '[0-9]{13}' "$work/$v/ready"
    startup[$v]+="$(($(cat "$work/$v/ready") - t0)) "
    quit "$v"
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mean() { tr ' ' '\n' | grep . | awk '{ s += $1 } END { printf "%.1f", s / NR }'; }

# Resident size and idle CPU, the server child running.
for v in "${variants[@]}"; do launch "$v"; done
for v in "${variants[@]}"; do await 30 running "$v"; done
declare -A pid
for v in "${variants[@]}"; do pid[$v]=$(cat "$work/$v/pid"); done
DISPLAY=$display xdotool search --onlyvisible --pid "${pid[desktop]}" >/dev/null ||
  { echo "statusbar_footprint: the desktop tray shows no icon" >&2; exit 1; }
declare -A before
for v in "${variants[@]}"; do before[$v]=$(cpuTicks "${pid[$v]}"); done
sleep "$seconds"
hz=$(getconf CLK_TCK)
declare -A rss
for v in "${variants[@]}"; do
  rss[$v]=$(rssKiB "${pid[$v]}")
  awk -v name="$v" -v rss="${rss[$v]}" -v ticks=$(($(cpuTicks "${pid[$v]}") - before[$v])) -v hz="$hz" -v s="$seconds" \
    -v med="$(median <<<"${startup[$v]}")" -v avg="$(mean <<<"${startup[$v]}")" -v qt="$(qtMapped "${pid[$v]}")" \
    'BEGIN { printf "%-9s resident %6.1f MB   idle CPU %.3f s in %d s (%.3f%%)   start-up to ready %4d ms median, %6.1f mean   Qt mapped: %s\n",
             name, rss / 1024, ticks / hz, s, 100 * ticks / hz / s, med, avg, qt }'
done
awk -v h="${rss[headless]}" -v f="${rss[floor]}" -v hs="$(mean <<<"${startup[headless]}")" -v fs="$(mean <<<"${startup[floor]}")" \
  'BEGIN { printf "headless / floor: resident %.3f, start-up (mean) %.3f\n", h / f, hs / fs }'
for v in "${variants[@]}"; do quit "$v"; done
