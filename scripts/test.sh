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
failed_suites=()

# A suite runs in the background while the next tree compiles: its tests in network namespaces mostly
# wait on the protocols' timers, and the compiler takes the idle time. Its output is shown when it ends.
suite_pid=""
start_suite() { # <preset> <ctest args...>
  suite_preset=$1; shift
  suite_log="$root/build/$suite_preset-suite.log"
  (
    start=$SECONDS
    # A computing test takes two of CTest's slots, a test in a network namespace (mostly waiting) one:
    # at most $jobs computing tests run at once, waiting ones fill the idle cores.
    rc=0
    ctest --preset "$suite_preset" -j"$((jobs * 2))" "$@" || rc=1
    echo "test.sh: $suite_preset suite took $((SECONDS - start)) s"
    exit $rc
  ) >"$suite_log" 2>&1 &
  suite_pid=$!
}

finish_suite() {
  [ -n "$suite_pid" ] || return 0
  wait "$suite_pid" || { status=1; failed_suites+=("$suite_preset"); }
  suite_pid=""
  cat "$suite_log"
}

# Repeats, at the very end, which tests failed and the end of their output, so that the last lines of a
# long log (all a CI page may keep) say what went wrong.
report_failures() { # <preset>
  local dir="$root/build/$1/Testing/Temporary"
  [ -f "$dir/LastTestsFailed.log" ] || return 0
  echo "test.sh: $1 suite failed:"
  sed 's/^/  /' "$dir/LastTestsFailed.log"
  cut -d: -f2- "$dir/LastTestsFailed.log" | while read -r name; do
    echo "---- $1: end of $name's output"
    # Each failure message (gtest, sanitizers) with what follows it, then the last lines.
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); on = ($0 == name); next }
      on && /^<end of output>$/ { on = 0 }
      on { line[n++] = $0 }
      END {
        shown = 0
        for (i = 0; i < n && shown < 80; i++)
          if (line[i] ~ /Failure|ERROR: |runtime error|WARNING: ThreadSanitizer|Timeout|terminate called/) {
            for (j = i; j < n && j < i + 15 && shown < 80; j++) { print line[j]; shown++ }
            print "  ..."; i = j - 1
          }
        for (i = (n > 12 ? n - 12 : 0); i < n; i++) print line[i]
      }
    ' "$dir/LastTest.log"
  done
}

build() { # <preset> [targets...]  (explicit returns: it is also called where set -e does not apply)
  local preset=$1 start=$SECONDS; shift
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" -j"$jobs" ${1:+--target} "$@" || return 1
  echo "test.sh: $preset build took $((SECONDS - start)) s"
}

mkdir -p "$root/build"
build release
start_suite release

build asan || { finish_suite; exit 1; }
finish_suite
start_suite asan

# Only the test programs of the threaded suites (and what they link) are built under ThreadSanitizer.
build tsan test_programs || { finish_suite; exit 1; }
finish_suite
start_suite tsan
finish_suite

for preset in "${failed_suites[@]}"; do report_failures "$preset"; done
echo "test.sh: everything took $SECONDS s"
exit $status
