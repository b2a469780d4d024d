#!/usr/bin/env bash
# Supervisor benchmarks: smoke-test overhead, log throughput and memory.
# Builds the program (with its demo runtime) and an optimised benchmark.
#   bench/run_supervisor.sh [LINES]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build normal >/dev/null
build=${KESTRIVALE_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIVALE_BENCH=ON -DKESTRIVALE_TESTS=OFF \
  -DKESTRIVALE_WERROR=OFF >/dev/null
cmake --build "$build" --target supervisor_bench | grep -E "error:|FAILED" && exit 1 || true
bench/smoke_overhead.sh 40
"$build/bin/supervisor_bench" "$PWD/build/fixtures/runtime" "${1:-1000000}"
