#!/usr/bin/env bash
# Regenerates cmake/startup-order.txt: the functions of the manager that run when it starts, idles
# and answers the common requests, in the order that the linker should lay them out. Runs the
# Release manager under callgrind on a scratch root for a few seconds. Run it again after larger
# changes; a stale list only costs resident memory, never correctness.
# Usage: scripts/startup-order.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v valgrind >/dev/null; then
  as_root=(); [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  "${as_root[@]}" apt-get install -y -q --no-install-recommends valgrind curl >/dev/null
fi
MM_BUILD_DIR=build-release scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DMM_BUILD_TESTS=OFF -DMM_STATIC_DEPS=ON >/dev/null

work="$(pwd)/build-release/startup-order"
rm -rf "$work" && mkdir -p "$work"
cp build-release/bin/movrik-manage build-release/bin/movrik-sc "$work/"
export MOVRIK_SERVICE_MANAGER=local MOVRIK_SERVICES_DIR="$work/.services" PATH="$work:$PATH"
(cd "$work" && ./movrik-manage install >/dev/null && ./movrik-manage remove >/dev/null)
mkdir -p "$work/web" && echo '<html></html>' > "$work/web/index.html"

(cd "$work" && exec valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --dump-line=no --callgrind-out-file="$work/callgrind.out" ./movrik-manage >"$work/manager.out" 2>&1) &
runner=$!
base=http://127.0.0.1:8819
for _ in $(seq 300); do curl -s -o /dev/null "$base/" && break; sleep 0.2; done
curl -s -o /dev/null "$base/web/"
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"Movrik@2025"}' "$base/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "startup-order: login failed" >&2; kill "$runner"; exit 1; }
for route in getUserInfo getApiKey status; do
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$base/movrikManage/$route"
done
sleep 3
kill -TERM "$runner"  # valgrind itself (exec): the manager ends and callgrind writes its file
wait "$runner" || true

# Every function of the executable that ran, once, in the order callgrind first recorded it.
awk '/^ob=/ { ob = substr($0, 4) }
     /^fn=/ { name = substr($0, 4); if (ob ~ /movrik-manage$/ && !(name in seen)) { seen[name] = 1; print name } }' \
  "$work/callgrind.out" > cmake/startup-order.txt
echo "startup-order: $(wc -l < cmake/startup-order.txt) functions in cmake/startup-order.txt"
