#!/usr/bin/env bash
# Builds and tests everything, deterministically: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build each run the whole CTest suite (fuzz targets replay their committed
# corpora there), and a ThreadSanitizer build runs the multi-threaded suites (label "threaded").
# Live fuzzing is scripts/fuzz.sh, never part of this command.
#   JOBS=n limits the parallel jobs (default: every core): n compilations, n computing tests at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
[ -x "$root/scripts/fetch-test-data.sh" ] && "$root/scripts/fetch-test-data.sh"

jobs=${JOBS:-$(nproc)}
status=0

run_suite() { # <preset> <ctest args...>
  local preset=$1 start=$SECONDS; shift
  # A computing test takes two of CTest's slots, a test in a network namespace (mostly waiting) one:
  # at most $jobs computing tests run at once, waiting ones fill the idle cores.
  ctest --preset "$preset" -j"$((jobs * 2))" "$@" || status=1
  echo "test.sh: $preset suite took $((SECONDS - start)) s"
}

build() { # <preset> [targets...]
  local preset=$1 start=$SECONDS; shift
  cmake --preset "$preset" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j"$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j"$jobs"
  fi
  echo "test.sh: $preset build took $((SECONDS - start)) s"
}

build release
run_suite release

build asan
run_suite asan

# Only the test programs of the threaded suites (and what they link) are built under ThreadSanitizer.
build tsan test_programs
run_suite tsan

echo "test.sh: everything took $SECONDS s"
exit $status
