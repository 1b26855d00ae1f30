#!/usr/bin/env bash
# Compares Tailn with `tail -n 50` on a 1 GiB log file. Usage: bench/tailn.sh [BUILD_DIR]
# (default: build). Builds the benchmark, writes the file under BUILD_DIR/bench-data (not the
# temporary directory, which may be a small memory file system), times Tailn inside the process,
# then both commands as whole processes (hyperfine when installed, else a loop under `time`), and
# removes the file. Both read a file that is in the page cache: this compares the work, not the
# disk.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
cmake --build "$build" --target mm_bench_tailn >/dev/null
tailn="$build/bench/tailn"

data="$build/bench-data"
file="$data/tailn-1gib.log"
mkdir -p "$data"
trap 'rm -f "$file" "$data/chunk"; rmdir "$data" 2>/dev/null || true' EXIT

# 1 MiB of 128-byte log lines, repeated 1024 times, then one distinct last MiB.
awk 'BEGIN { for (i = 0; i < 8192; i++) printf "%-127s\n", sprintf("{\"level\":\"info\",\"ts\":\"2025-03-10 09:39:08\",\"msg\":\"line %d\"}", i) }' >"$data/chunk"
for _ in $(seq 1023); do cat "$data/chunk"; done >"$file"
awk 'BEGIN { for (i = 0; i < 8192; i++) printf "%-127s\n", sprintf("last MiB line %d", i) }' >>"$file"
echo "file: $file, $(stat -c %s "$file") bytes"

# Same lines as tail prints.
diff <("$tailn" --print "$file" 50 2>/dev/null) <(tail -n 50 "$file") >/dev/null
echo "output: identical to tail -n 50"

"$tailn" --runs 1000 "$file" 50

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 5 --runs 200 "$tailn --print $file 50" "tail -n 50 $file"
else
  for command in "$tailn --print $file 50" "tail -n 50 $file"; do
    echo "200 runs of: $command"
    time (for _ in $(seq 200); do $command >/dev/null 2>&1; done)
  done
fi
