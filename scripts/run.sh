#!/usr/bin/env bash
# Installs what is missing, builds a program and starts it on workdir/ (its pages in workdir/www/).
#   ./scripts/run.sh            the Manager (port 5134)
#   ./scripts/run.sh recorder   the Recorder (port 5132) with the decoder simulator playing a G2
#                               decoder on this machine's first network interface, port 4001
# Ctrl-C ends it. LAPTIMING_HTTP_PORT chooses another port.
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
pids=()
if [ "$app" = recorder ]; then
  mkdir -p sim
  # The simulator ends on a byte on its standard input: it gets a silent one.
  (cd sim && exec "$top/build/run/bin/Quillet" --G2 < <(sleep infinity)) > sim/Quillet.txt 2>&1 &
  pids+=($!)
  # The simulator listens on the first interface: a new Recorder.ini points the first decoder there.
  address=""
  for _ in $(seq 1 100); do
    address=$(sed -n 's|.*Attente de connexion sur tcp://\([0-9.]*\):4001.*|\1|p' sim/Quillet.txt | head -1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  if [ -n "$address" ] && [ ! -e Recorder.ini ]; then
    printf '[Decoder0]\nDecoderType=G2\nDecoderIp=%s\nDecoderPort=4001\n' "$address" > Recorder.ini
  fi
fi
"$top/build/run/bin/$program" &
main=$!
pids+=($main)
trap 'kill -TERM "${pids[@]}" 2>/dev/null || true; wait' INT TERM
url="http://127.0.0.1:$port/pageWelcome.php?app=$app"
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --max-time 1 "$url"; then
    echo "$program: $url"
    if [ "$app" = recorder ]; then
      echo "Decoder simulator: G2 on ${address:-?}:4001, its console in workdir/sim/Quillet.txt"
    fi
    break
  fi
  kill -0 $main 2>/dev/null || break
  sleep 0.1
done
wait $main
kill -TERM "${pids[@]}" 2>/dev/null || true
wait
