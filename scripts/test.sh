#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# The fuzz targets run first, for a bounded time each; the test summary closes the output.
scripts/fuzz.sh
build_dir="${MM_BUILD_DIR:-build}"
cd "$build_dir"
ctest -j "$(nproc)" --output-on-failure --timeout 600
