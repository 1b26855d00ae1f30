#!/usr/bin/env bash
# Log download throughput on loopback: POST /movrikManage/downloadLog of a 200 MiB file from the
# manager's log/ directory against nginx serving the same file from another port, RUNS runs of
# each (alternating), then the median of each and the ratio manager/nginx.
# Usage: bench/download.sh [runs, default 5]
# The manager always listens on port 8819, which must be free. Environment: NGINX_PORT (default
# 18832), SIZE_MIB (default 200), MM_BUILD_JOBS (build jobs, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
port=8819
nginx_port="${NGINX_PORT:-18832}"
size_mib="${SIZE_MIB:-200}"
build=build-release

for tool in nginx curl; do
  command -v "$tool" >/dev/null || { echo "download.sh: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
for p in "$port" "$nginx_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "download.sh: port $p is in use" >&2; exit 1; fi
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${MM_BUILD_JOBS:-1}" --target movrik-manage movrik-sc >/dev/null

work="$(pwd)/$build/bench-download"
rm -rf "$work" && mkdir -p "$work/root" "$work/nginx/logs"
cp "$build/bin/movrik-manage" "$build/bin/movrik-sc" "$work/root/"
export MOVRIK_SERVICE_MANAGER=local MOVRIK_SERVICES_DIR="$work/root/.services" PATH="$work/root:$PATH"
(cd "$work/root" && ./movrik-manage install >/dev/null && ./movrik-manage remove >/dev/null)

# Log-like text: a 200 MiB file of short lines.
mkdir -p "$work/root/log"
# (yes ends on SIGPIPE once head has enough.)
{ yes "2025-03-10 09:39:08.123 [INFO] movrik collected sample 1234567 from channel 42 ok" || true; } |
  head -c "$((size_mib * 1024 * 1024))" > "$work/root/log/big.log"
size=$(stat -c %s "$work/root/log/big.log")

manager_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$manager_pid" ]; then kill "$manager_pid" 2>/dev/null || true; wait "$manager_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -f "$work/root/log/big.log"
}
trap cleanup EXIT

"$work/root/movrik-manage" >"$work/manager.out" 2>&1 &
manager_pid=$!
up() { curl -s -o /dev/null "$1"; }
for _ in $(seq 100); do up "http://127.0.0.1:$port/" && break; sleep 0.1; done
up "http://127.0.0.1:$port/" || { echo "download.sh: the manager did not start (see $work/manager.out)" >&2; exit 1; }

# nginx with its usual static-file settings (sendfile on), root = the manager's log/ directory.
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root/log;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do up "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done
up "http://127.0.0.1:$nginx_port/" || { echo "download.sh: nginx did not start" >&2; exit 1; }

token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"Movrik@2025"}' "http://127.0.0.1:$port/login" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p' || true)
[ -n "$token" ] || { echo "download.sh: login failed" >&2; exit 1; }

# Prints "bytes/s bytes"; a transfer that is cut short or wrong in size stops the run.
fetch_manager() {
  curl -s -o /dev/null --max-time 60 -w '%{speed_download} %{size_download} %{http_code}\n' \
    -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"service":"movrik-manage","filename":"big.log"}' "http://127.0.0.1:$port/movrikManage/downloadLog"
}
fetch_nginx() {
  curl -s -o /dev/null --max-time 60 -w '%{speed_download} %{size_download} %{http_code}\n' \
    "http://127.0.0.1:$nginx_port/big.log"
}
check() {  # name speed bytes status
  if [ "$3" != "$size" ] || [ "$4" != 200 ]; then
    echo "download.sh: $1 answered $4 with $3 of $size bytes" >&2
    exit 1
  fi
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1048576}'; }

echo "file: $size bytes; $runs runs each, alternating (manager on :$port, nginx on :$nginx_port)"
manager_speeds=()
nginx_speeds=()
for run in $(seq "$runs"); do
  read -r m_speed m_bytes m_status < <(fetch_manager)
  check manager "$m_speed" "$m_bytes" "$m_status"
  read -r n_speed n_bytes n_status < <(fetch_nginx)
  check nginx "$n_speed" "$n_bytes" "$n_status"
  manager_speeds+=("$m_speed")
  nginx_speeds+=("$n_speed")
  echo "run $run: manager $(mib "$m_speed") MiB/s, nginx $(mib "$n_speed") MiB/s"
done
m_median=$(printf '%s\n' "${manager_speeds[@]}" | median)
n_median=$(printf '%s\n' "${nginx_speeds[@]}" | median)
ratio=$(awk -v m="$m_median" -v n="$n_median" 'BEGIN {printf "%.2f", m / n}')
echo "median: manager $(mib "$m_median") MiB/s, nginx $(mib "$n_median") MiB/s, ratio manager/nginx $ratio (goal >= 0.5)"
