#!/usr/bin/env bash
# Sets up what is missing, builds, lays out a demo root in .demo/ (the manager, the local service
# manager's tool, a demo collector under movrik/, the console pages under web/) and runs the
# manager there in the foreground. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir="${MM_BUILD_DIR:-build}"
demo="$(pwd)/.demo"
mkdir -p "$demo/movrik" "$demo/web"
install -m 0755 "$build_dir/bin/movrik-manage" "$build_dir/bin/movrik-sc" "$demo/"
install -m 0755 "$build_dir/bin/collector/movrik" "$demo/movrik/"
if [ -d web ]; then
  cp -r web/. "$demo/web/"
fi

export MOVRIK_SERVICE_MANAGER=local
export MOVRIK_SERVICES_DIR="$demo/.services"
export PATH="$demo:$PATH"
cd "$demo"
if [ ! -f config.yaml ]; then
  # install writes the default config.yaml; the demo runs in the foreground, so the registration
  # is removed again.
  ./movrik-manage install
  ./movrik-manage remove
fi

echo "movrik-manage demo in $demo"
echo "  console: http://127.0.0.1:8819/  (login: admin / Movrik@2025 unless changed)"
echo "  start-up log: $demo/NoZap.log, manager log: $demo/log/movrik-manage.log"
exec ./movrik-manage
