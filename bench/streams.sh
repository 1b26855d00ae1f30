#!/usr/bin/env bash
# Load and latency of the WebSocket streams. Usage: bench/streams.sh [BUILD_DIR] (default: build).
#
# Against a running manager: MANAGER_PID=<pid> ROOT=<its root directory> [PORT=8819]
# bench/streams.sh. Without MANAGER_PID, a stand-in (bench/streams/stream_host: the three streams
# on the product's HTTP server) is started on a scratch demo root under BUILD_DIR/bench-data and
# stopped at the end.
#
# Runs, for each N in CLIENTS (default "1000 10000"), N clients on /websocket/serverinfo until two
# pushes reached all of them (lateness per push, the server's VmRSS), then the live log latency
# of 200 lines with a rotation half-way, appended to ROOT/movrik/log/movrik.log. Both programs and
# the server share the machine: the figures include the clients' own work.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
clients=${CLIENTS:-"1000 10000"}
port=${PORT:-}

cmake --build "$build" --target mm_bench_ws_load mm_bench_log_latency mm_bench_stream_host >/dev/null
bin="$build/bench/streams"

# Every client is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"
echo "open files: $(ulimit -n)"

host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ -n "${MANAGER_PID:-}" ]; then
  pid=$MANAGER_PID
  root=${ROOT:?ROOT: the manager root directory}
  port=${port:-8819}
else
  root="$build/bench-data/streams-root"
  mkdir -p "$root/movrik/log" "$root/log"
  port=${port:-18819}
  "$bin/stream_host" --port "$port" --root "$root" &
  host_pid=$!
  pid=$host_pid
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "stand-in server: pid $pid, port $port, root $root"
fi
mkdir -p "$root/movrik/log"

for n in $clients; do
  echo "== resource stream, $n clients"
  "$bin/ws_load" --port "$port" --clients "$n" --pushes 2 --pid "$pid"
  sleep 2  # the server lets the previous clients go
done

echo "== live log stream"
"$bin/log_latency" --port "$port" --service movrik --file "$root/movrik/log/movrik.log" --lines 200 --interval-ms 10
