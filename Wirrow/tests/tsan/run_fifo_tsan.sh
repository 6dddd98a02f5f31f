#!/usr/bin/env bash
# Builds the FIFO stress program and the utility library's sources with ThreadSanitizer in a work
# directory of its own, then runs it; any race report fails the run.
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
cd "$work"
compiler=${CXX:-c++}
"$compiler" -std=c++17 -O1 -g -fsanitize=thread -fno-omit-frame-pointer \
  -I"$src/Velkor/sources" -I"$src/Wirrow/sources" \
  "$src/Wirrow/tests/tsan/fifo_stress.cpp" "$src"/Velkor/sources/*.cpp \
  -o fifo_stress_tsan -lpthread
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" ./fifo_stress_tsan
