#!/usr/bin/env bash
# Installs what is missing, builds a program and starts it on workdir/ (its pages in workdir/www/).
#   ./scripts/run.sh            the Manager (port 5134)
#   ./scripts/run.sh recorder   the Recorder (port 5132) with the decoder simulator playing a G2
#                               decoder on this machine's first network interface, port 4001
# Ctrl-C ends it and everything it started. LAPTIMING_HTTP_PORT chooses another port.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-manager}
case "$app" in
  manager) program=Manager; port=${LAPTIMING_HTTP_PORT:-5134}; targets=(Manager) ;;
  recorder) program=Recorder; port=${LAPTIMING_HTTP_PORT:-5132}; targets=(Recorder Quillet) ;;
  *) echo "usage: $0 [manager|recorder]" >&2; exit 2 ;;
esac
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/run" -j3 --target "${targets[@]}"
cd "$top/workdir"

# Every process started here is ended with the script, however it ends.
pids=()
stop_all() {
  trap - EXIT INT TERM
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The value of key $3 in section [$2] of the INI file $1 as the programs read it, "" when absent.
ini_value() {
  awk -v section="$(printf '%s' "$2" | tr 'A-Z' 'a-z')" -v key="$(printf '%s' "$3" | tr 'A-Z' 'a-z')" '
    { line = $0; sub(/\r$/, "", line); trimmed = line; gsub(/^[ \t]+|[ \t]+$/, "", trimmed) }
    trimmed ~ /^\[/ {
      name = substr(trimmed, 2, index(trimmed, "]") - 2); gsub(/^[ \t]+|[ \t]+$/, "", name)
      inside = (tolower(name) == section); next
    }
    inside && index(line, "=") {
      at = index(line, "="); k = substr(line, 1, at - 1); v = substr(line, at + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v)
      if (v ~ /^".*"$/ || v ~ /^\047.*\047$/) v = substr(v, 2, length(v) - 2)
      if (tolower(k) == key) { print v; exit }
    }
  ' "$1"
}

address=""
if [ "$app" = recorder ]; then
  mkdir -p sim
  # The simulator stops on a key only when its input is a terminal or a pipe: with no input it runs
  # until it is sent SIGTERM.
  (cd sim && exec "$top/build/run/bin/Quillet" --G2 < /dev/null) > sim/Quillet.txt 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    address=$(sed -n 's|.*Attente de connexion sur tcp://\([0-9.]*\):4001.*|\1|p' sim/Quillet.txt | head -1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  # A Recorder.ini of an earlier run is the operator's: it is kept as it is, and what its first
  # decoder points at is said below. Only a missing one is written, pointing at the simulator.
  ini_written=no
  if [ -n "$address" ] && [ ! -e Recorder.ini ]; then
    printf '[Decoder0]\nDecoderType=G2\nDecoderIp=%s\nDecoderPort=4001\n' "$address" > Recorder.ini
    ini_written=yes
  fi
  decoder_type=G2; decoder_ip=127.0.0.1; decoder_port=4001
  if [ -e Recorder.ini ]; then
    value=$(ini_value Recorder.ini Decoder0 DecoderType); [ -n "$value" ] && decoder_type=$value
    value=$(ini_value Recorder.ini Decoder0 DecoderIp); [ -n "$value" ] && decoder_ip=$value
    value=$(ini_value Recorder.ini Decoder0 DecoderPort); [ -n "$value" ] && decoder_port=$value
  fi
fi
"$top/build/run/bin/$program" &
main=$!
pids+=($main)
url="http://127.0.0.1:$port/pageWelcome.php?app=$app"
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --max-time 1 "$url"; then
    echo "$program: $url"
    if [ "$app" = recorder ]; then
      echo "Example page (decoder, meeting, race, passings): http://127.0.0.1:$port/example.php"
      if [ -n "$address" ]; then
        echo "Decoder simulator: G2 on $address:4001, its console in workdir/sim/Quillet.txt"
      else
        echo "Decoder simulator: its address is not known yet, see workdir/sim/Quillet.txt"
      fi
      if [ "$ini_written" = yes ]; then
        echo "Decoder 0: $decoder_type on $decoder_ip:$decoder_port (new workdir/Recorder.ini)"
      else
        echo "Decoder 0: $decoder_type on $decoder_ip:$decoder_port (workdir/Recorder.ini of an earlier run, kept)"
        if [ -n "$address" ] && [ "$decoder_type:$decoder_ip:$decoder_port" != "G2:$address:4001" ]; then
          echo "  It does not point at the simulator: set decoder 0 to G2, $address, 4001 on the example page," \
               "or delete workdir/Recorder.ini and run this again."
        fi
      fi
    fi
    break
  fi
  kill -0 $main 2>/dev/null || break
  sleep 0.1
done
wait $main
