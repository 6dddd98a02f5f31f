#!/usr/bin/env bash
# Builds and tests everything: a fuzz pass (clang, libFuzzer, short runs), an optimised build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each running the whole CTest suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
[ -x "$root/scripts/fetch-test-data.sh" ] && "$root/scripts/fetch-test-data.sh"

jobs=$(nproc)
status=0

run_suite() { # <build dir> <ctest args...>
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs" "$@") || status=1
}

# Fuzzers (clang only); nothing is built when no deliverable declares one.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLAPTIMING_FUZZ=ON >/dev/null
cmake --build build/fuzz -j"$jobs"
if [ -n "$(cd build/fuzz && ctest -N | grep -E 'Test +#')" ]; then
  run_suite build/fuzz
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs"
run_suite build/release

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DLAPTIMING_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
run_suite build/asan

exit $status
