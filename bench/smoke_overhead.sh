#!/usr/bin/env bash
# Smoke-test overhead: serverStartupMs minus the child's own time from the
# start of its executable to its listening line, over repeated runs.
#   bench/smoke_overhead.sh [RUNS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
bin=build/bin/kestrivale-tray
runtime=$PWD/build/fixtures/runtime
overheads=()
for _ in $(seq "$runs"); do
  data=$(mktemp -d)
  line=$(KESTRIVALE_TRAY_DATA_DIR=$data KESTRIVALE_RUNTIME_DIR=$runtime KESTRIVALE_PORT=0 "$bin" --smoke-test)
  total=$(sed -E 's/.*"serverStartupMs":([0-9]+).*/\1/' <<<"$line")
  own=$(sed -nE 's/.*\(startup ([0-9]+) ms\).*/\1/p' "$data/tray.log")
  overheads+=($((total - own)))
  rm -rf "$data"
done
sorted=($(printf '%s\n' "${overheads[@]}" | sort -n))
echo "smoke-test overhead over $runs runs (ms): median ${sorted[$((runs / 2))]}, min ${sorted[0]}, max ${sorted[$((runs - 1))]}"
