#!/usr/bin/env bash
# Installer download benchmark: builds an optimised copy of the program with
# the benchmarks and runs download_bench (1 GiB from a loopback server,
# beside curl | tee | sha256sum). Arguments go to download_bench, e.g.
#   bench/run_download.sh --size-mib 1024 --runs 3 --dir /tmp
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIVALE_BENCH_BUILD:-build-bench}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Warnings do not stop a measurement: optimised builds meet false positives
# of the compiler's flow analysis that debug builds do not.
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIVALE_BENCH=ON -DKESTRIVALE_TESTS=OFF \
         -DKESTRIVALE_WERROR=OFF && cmake --build "$build" --target download_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
command -v curl >/dev/null || { echo "run_download: the curl command is needed for the comparison" >&2; exit 1; }
"$build/bin/download_bench" "$@"
