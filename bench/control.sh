#!/usr/bin/env bash
# The collector's stop/start cycle through the console, on a demo root under the local service
# manager: the manager (Release build) and the demo collector, then bench/control (CYCLES cycles
# of GET /movrikManage/stop + /start, each timed until the state stream reports RUNNING: median
# and p99), then, for reference, what the pieces of a cycle cost on their own: the service probe
# (movrik-sc query), the collector's version query, and stop and start through movrik-sc.
# Usage: bench/control.sh [cycles, default 20]
# The manager always listens on port 8819 and the demo collector on 8820: both must be free.
# Environment: MM_BUILD_JOBS (build jobs, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
cycles="${1:-20}"
build=build-release

command -v curl >/dev/null || { echo "control.sh: curl is missing (apt-get install curl)" >&2; exit 1; }
for p in 8819 8820; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "control.sh: port $p is in use" >&2; exit 1; fi
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${MM_BUILD_JOBS:-1}" --target movrik-manage movrik-sc movrik mm_bench_control >/dev/null

work="$(pwd)/$build/bench-control"
root="$work/root"
rm -rf "$work" && mkdir -p "$root/movrik"
cp "$build/bin/movrik-manage" "$build/bin/movrik-sc" "$root/"
cp "$build/bin/collector/movrik" "$root/movrik/"
unset MOVRIK_SERVICE_NAME INVOCATION_ID
export MOVRIK_SERVICE_MANAGER=local MOVRIK_SERVICES_DIR="$root/.services" PATH="$root:$PATH"
(cd "$root" && ./movrik-manage install >/dev/null && ./movrik-manage remove >/dev/null)

manager_pid=""
cleanup() {
  if movrik-sc query Movrik 2>/dev/null | grep -q RUNNING; then movrik-sc stop Movrik >/dev/null || true; fi
  if [ -n "$manager_pid" ]; then kill "$manager_pid" 2>/dev/null || true; wait "$manager_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

"$root/movrik-manage" >"$work/manager.out" 2>&1 &
manager_pid=$!
up() { curl -s -o /dev/null http://127.0.0.1:8819/; }
for _ in $(seq 100); do up && break; sleep 0.1; done
up || { echo "control.sh: the manager did not start (see $work/manager.out)" >&2; exit 1; }

echo "== $cycles stop/start cycles through the console"
"$build/bench/control/control" --cycles "$cycles"

# Mean wall time of a command over N runs, in milliseconds.
mean_ms() {  # runs command...
  local runs=$1
  shift
  local began ended
  began=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  ended=$(date +%s%N)
  awk -v ns="$((ended - began))" -v n="$runs" 'BEGIN {printf "%.1f", ns / n / 1e6}'
}

# The manager's worker threads run at nice 19 and what they start inherits it: the pieces are
# timed at nice 0 and at nice 19 (the difference is what other load on the machine costs them).
echo "== the pieces on their own (means: 20 runs of a query, 5 of stop and start)"
for niceness in 0 19; do
  probe=$(mean_ms 20 nice -n "$niceness" movrik-sc query Movrik)
  version=$(mean_ms 20 nice -n "$niceness" "$root/movrik/movrik" version)
  stop_ns=0
  start_ns=0
  for _ in $(seq 5); do
    t0=$(date +%s%N)
    nice -n "$niceness" movrik-sc stop Movrik >/dev/null
    t1=$(date +%s%N)
    nice -n "$niceness" movrik-sc start Movrik >/dev/null
    t2=$(date +%s%N)
    stop_ns=$((stop_ns + t1 - t0))
    start_ns=$((start_ns + t2 - t1))
  done
  echo "nice $niceness: service probe (movrik-sc query) $probe ms, version query (movrik version) $version ms," \
    "movrik-sc stop $(awk -v ns="$stop_ns" 'BEGIN {printf "%.1f", ns / 5 / 1e6}') ms," \
    "movrik-sc start $(awk -v ns="$start_ns" 'BEGIN {printf "%.1f", ns / 5 / 1e6}') ms"
done

# The collector's own shutdown: SIGTERM to the end of its process (gone or a zombie), without
# the local service manager's stop poll.
exit_ns=0
for _ in $(seq 5); do
  read -r pid _ < "$MOVRIK_SERVICES_DIR/Movrik/pid"
  t0=$(date +%s%N)
  kill -TERM "$pid"
  while read -r _ _ state _ 2>/dev/null < "/proc/$pid/stat" && [ "$state" != Z ]; do :; done
  t1=$(date +%s%N)
  exit_ns=$((exit_ns + t1 - t0))
  movrik-sc start Movrik >/dev/null
done
echo "collector exit after SIGTERM: $(awk -v ns="$exit_ns" 'BEGIN {printf "%.1f", ns / 5 / 1e6}') ms"
