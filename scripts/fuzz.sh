#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (sanitisers on) in build-fuzz/ and runs each for a
# bounded time (MM_FUZZ_SECONDS, default 20) from an empty corpus. Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(pwd)/${MM_FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${MM_FUZZ_SECONDS:-20}"
if [ ! -f "$build_dir/build.ninja" ]; then
  CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMM_BUILD_FUZZERS=ON -DMM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target mm_fuzzers
for fuzzer in "$build_dir"/bin/*_fuzzer; do
  name="$(basename "$fuzzer")"
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  (cd "$build_dir" && "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$build_dir/$name-" "$corpus" 2>"$build_dir/$name.log") || {
    echo "fuzz: $name found a failure; see $build_dir/$name.log" >&2
    tail -40 "$build_dir/$name.log" >&2
    exit 1
  }
done
