#!/usr/bin/env bash
# Web front benchmarks, side by side on loopback (wrk from Debian):
#  (a) GET /movrikManage/getUserInfo with a bearer token against nginx serving a static file of
#      the same body size, at 1 and 64 connections: requests/s and p99 of each, and the ratio;
#  (b) the p99 of that route alone and while 16 logins run at once;
#  (c) the resident memory of the idle manager after start.
# Usage: bench/web.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
scripts/setup.sh
missing=()
for tool in wrk nginx curl; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=(); [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  "${as_root[@]}" apt-get install -y -q --no-install-recommends wrk nginx curl >/dev/null
fi
MM_BUILD_DIR=build-release scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DMM_BUILD_TESTS=OFF -DMM_STATIC_DEPS=ON >/dev/null

work="$(pwd)/build-release/bench-web"
rm -rf "$work" && mkdir -p "$work/root" "$work/nginx/html" "$work/nginx/logs"
cp build-release/bin/movrik-manage build-release/bin/movrik-sc "$work/root/"
export MOVRIK_SERVICE_MANAGER=local MOVRIK_SERVICES_DIR="$work/root/.services" PATH="$work/root:$PATH"
(cd "$work/root" && ./movrik-manage install && ./movrik-manage remove)

manager_pid=""
nginx_pid=""
cleanup() {
  [ -n "$manager_pid" ] && kill "$manager_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
}
trap cleanup EXIT

"$work/root/movrik-manage" >"$work/manager.out" 2>&1 &
manager_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8819/ && break; sleep 0.1; done
sleep 2
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$manager_pid/status")

token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"Movrik@2025"}' http://127.0.0.1:8819/login |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed" >&2; exit 1; }
route=http://127.0.0.1:8819/movrikManage/getUserInfo
body_size=$(curl -s -H "Authorization: Bearer $token" "$route" | wc -c)
head -c "$body_size" /dev/zero | tr '\0' 'x' > "$work/nginx/html/user.json"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:8822;
    root $work/nginx/html;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8822/user.json && break; sleep 0.1; done

# wrk prints "Requests/sec: N" and, with --latency, "99% T".
measure() {  # connections url [extra wrk args...]
  local connections=$1 url=$2
  shift 2
  local threads=$(( connections < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

echo "body size: $body_size bytes; manager RSS after start: $rss_kib KiB ($(awk "BEGIN {printf \"%.2f\", $rss_kib/1024}") MiB)"
for connections in 1 64; do
  read -r m_rps m_p99 < <(measure "$connections" "$route" -H "Authorization: Bearer $token")
  read -r n_rps n_p99 < <(measure "$connections" http://127.0.0.1:8822/user.json)
  ratio=$(awk "BEGIN {printf \"%.2f\", $m_rps/$n_rps}")
  echo "(a) $connections conn: manager $m_rps req/s p99 $m_p99 | nginx $n_rps req/s p99 $n_p99 | ratio $ratio"
done

read -r _ idle_p99 < <(measure 1 "$route" -H "Authorization: Bearer $token")
wrk -t1 -c16 -d"$((seconds + 4))s" -s bench/web/login.lua http://127.0.0.1:8819/login > "$work/login.out" &
login_pid=$!
sleep 2
read -r _ load_p99 < <(measure 1 "$route" -H "Authorization: Bearer $token")
wait "$login_pid" || true
logins=$(awk '/Requests\/sec/ {print $2}' "$work/login.out")
echo "(b) getUserInfo p99 idle $idle_p99, with 16 concurrent logins $load_p99 (logins: $logins/s)"
echo "(c) idle RSS $rss_kib KiB"
