#!/usr/bin/env bash
# Time-boxed fuzzing with libFuzzer (clang): every fuzz target runs from a copy of its committed corpus
# (fuzz/corpus/<target>/ of its folder) for its own time, or SECONDS each when given:
#   ./scripts/fuzz.sh [SECONDS] [ctest -R regex]
# Not part of the test command: its inputs are random. A crash leaves its input in
# build/fuzz/<folder>/<target>_crashes/; once the fault is mended, commit that input into the target's
# corpus so that the test command replays it for good.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
if [ $# -gt 0 ]; then export LAPTIMING_FUZZ_SECONDS=$1; fi
filter=()
if [ $# -gt 1 ]; then filter=(-R "$2"); fi
jobs=${JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
ctest --preset fuzz -j"$jobs" "${filter[@]}"
