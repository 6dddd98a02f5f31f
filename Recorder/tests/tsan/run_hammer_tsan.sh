#!/usr/bin/env bash
# Builds the decoder hammer with the Recorder's classes, the codecs, the transport layers and the
# utility library under ThreadSanitizer in a work directory of its own, then runs it (inside the
# private network namespace the test is started in); any race report fails the run.
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
cd "$work"
compiler=${CXX:-c++}
"$compiler" -std=c++17 -O1 -g -fsanitize=thread -fno-omit-frame-pointer \
  -DLAPTIMING_AT_ACCESS_CODE="\"${AT_ACCESS_CODE:?the access code setting of the build}\"" \
  -DLAPTIMING_SOURCE_DIR="\"$src\"" -DLAPTIMING_BINARY_DIR="\"$work\"" \
  -I"$src/Velkor/sources" -I"$src/Wirrow/sources" -I"$src/libCeresProto" -I"$src/libCEProto" -I"$src/libATCommands" -I"$src/libCodecCommon" \
  -I"$src/libMarlevo" -I"$src/Recorder/sources" -I"$src/Recorder/tests" \
  "$src/Recorder/tests/tsan/hammer_main.cpp" "$src/Recorder/tests/RecorderTestSupport.cpp" \
  "$src"/Recorder/sources/*.cpp "$src"/libCeresProto/*.cpp "$src"/libCEProto/*.cpp "$src"/libATCommands/*.cpp "$src"/libCodecCommon/*.cpp \
  "$src/libMarlevo/DecoderTypes.cpp" "$src"/Wirrow/sources/*.cpp "$src"/Velkor/sources/*.cpp \
  -o decoder_hammer_tsan -lpthread
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" ./decoder_hammer_tsan
