#!/usr/bin/env bash
# Control service throughput beside Node's HTTP server answering the same
# body under the same token check, in the same run: GET /status through
# wrk over 16 and 256 kept-alive connections and over a new connection per
# request. Prints requests per second, failed requests, p99 latency and the
# ratio to Node for each.
#   bench/run_control.sh [SECONDS] [WRK_THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
threads=${2:-4}
build=${KESTRIVALE_BENCH_BUILD:-build-bench}

if ! command -v wrk >/dev/null; then
  echo "run_control: installing wrk" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y wrk >/dev/null; else sudo apt-get install -y wrk >/dev/null; fi
fi
command -v node >/dev/null || { echo "run_control: node is needed for the comparison" >&2; exit 1; }

log=$(mktemp)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$log" "$work"
}
trap cleanup EXIT
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIVALE_BENCH=ON -DKESTRIVALE_TESTS=OFF \
         -DKESTRIVALE_WERROR=OFF && cmake --build "$build" --target control_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

token=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde
# The service serves until its standard input ends: the pipe held on fd 3.
mkfifo "$work/in"
"$build/bin/control_bench" "$token" <"$work/in" >"$work/ours" &
pids+=($!)
exec 3>"$work/in"
for _ in $(seq 100); do [ "$(wc -l <"$work/ours")" -ge 2 ] && break; sleep 0.05; done
ours=$(head -1 "$work/ours")
tail -n +2 "$work/ours" >"$work/body"
node bench/control_node_peer.js "$token" "$work/body" >"$work/node" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/node" ] && break; sleep 0.05; done
peer=$(head -1 "$work/node")
[ -n "$ours" ] && [ -n "$peer" ] || { echo "run_control: a server did not start" >&2; exit 1; }

# Fields of one wrk run: requests/s, failed requests, p99 in ms.
run() {
  local port=$1 conns=$2
  shift 2
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -H "x-kestrivale-desktop-token: $token" "$@" \
    "http://127.0.0.1:$port/status" |
    awk '
      /Requests\/sec:/ { rps = $2 }
      /Socket errors:/ { gsub(",", ""); failed += $4 + $6 + $8 + $10 }
      /Non-2xx or 3xx responses:/ { failed += $5 }
      $1 == "99%" {
        v = $2
        if (v ~ /us$/) { sub("us", "", v); p99 = v / 1000 }
        else if (v ~ /ms$/) { sub("ms", "", v); p99 = v }
        else if (v ~ /s$/) { sub("s", "", v); p99 = v * 1000 }
      }
      END { printf "%.0f %d %.2f\n", rps, failed, p99 }'
}

printf "%-22s %12s %7s %9s   %12s %7s %9s   %6s\n" "GET /status" "ours req/s" "failed" "p99 ms" "node req/s" \
  "failed" "p99 ms" "ratio"
for mode in "16 kept-alive" "256 kept-alive" "new connection each"; do
  case "$mode" in
    "16 kept-alive") args=(16) ;;
    "256 kept-alive") args=(256) ;;
    "new connection each") args=(16 -H "Connection: close") ;;
  esac
  read -r ours_rps ours_failed ours_p99 < <(run "$ours" "${args[@]}")
  read -r node_rps node_failed node_p99 < <(run "$peer" "${args[@]}")
  ratio=$(awk -v a="$ours_rps" -v b="$node_rps" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  printf "%-22s %12s %7s %9s   %12s %7s %9s   %5sx\n" "$mode" "$ours_rps" "$ours_failed" "$ours_p99" "$node_rps" \
    "$node_failed" "$node_p99" "$ratio"
done
