#!/usr/bin/env bash
# Resident size and idle CPU of the tray with the desktop status bar (Qt on
# a virtual display with an XEmbed tray) beside the headless one, measured
# side by side in the same run, each with its server child running.
#   bench/statusbar_footprint.sh [SECONDS]   (after scripts/build; default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=$PWD/build/bin/kestrivale-tray
runtime=$PWD/build/fixtures/runtime
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Bounded wait for a condition, polled every 0.1 s.
await() {
  local bound=$1; shift
  for _ in $(seq $((bound * 10))); do "$@" && return 0; sleep 0.1; done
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

# start NAME [VAR=value...]: a tray with its own folders and a free port.
start() {
  local name=$1; shift
  local dir=$work/$name
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  env -i PATH="$PWD/tests/fixtures/bin:/usr/bin:/bin" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
    KESTRIVALE_TRAY_DATA_DIR="$dir/data" KESTRIVALE_RUNTIME_DIR="$runtime" KESTRIVALE_PORT=0 \
    KESTRIVALE_UPDATE_FEED_URL=http://127.0.0.1:9/manifest.json \
    KESTRIVALE_STATUSBAR_SOCKET="$dir/bar.sock" "$@" "$bin" >/dev/null 2>&1 &
  pids+=($!)
  echo $! >"$dir/pid"
}
running() { scripts/statusbar "$work/$1/bar.sock" menu 2>/dev/null | grep -q 'running on port'; }
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rssKiB() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

start desktop DISPLAY="$display"
start headless
await 30 running desktop
await 30 running headless
desktop=$(cat "$work/desktop/pid")
headless=$(cat "$work/headless/pid")
DISPLAY=$display xdotool search --onlyvisible --pid "$desktop" >/dev/null ||
  { echo "statusbar_footprint: the desktop tray shows no icon" >&2; exit 1; }

before_d=$(cpuTicks "$desktop") before_h=$(cpuTicks "$headless")
sleep "$seconds"
after_d=$(cpuTicks "$desktop") after_h=$(cpuTicks "$headless")
hz=$(getconf CLK_TCK)
report() {
  awk -v name="$1" -v rss="$2" -v ticks="$3" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "%-9s resident %6.1f MB   idle CPU %.3f s in %d s (%.3f%%)\n", name, rss / 1024, ticks / hz, s, 100 * ticks / hz / s }'
}
report desktop "$(rssKiB "$desktop")" $((after_d - before_d))
report headless "$(rssKiB "$headless")" $((after_h - before_h))
for name in desktop headless; do scripts/statusbar "$work/$name/bar.sock" "click 10" >/dev/null; done
