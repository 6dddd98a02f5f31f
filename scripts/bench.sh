#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its own ratios against a reference measured in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAPTIMING_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)"
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
