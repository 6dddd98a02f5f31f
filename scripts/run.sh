#!/usr/bin/env bash
# Installs what is missing, builds the Manager and starts it on workdir/ (its pages in workdir/www/).
# Ctrl-C ends it. LAPTIMING_HTTP_PORT chooses another port than 5134.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/run" -j3 --target Manager
port=${LAPTIMING_HTTP_PORT:-5134}
cd "$top/workdir"
"$top/build/run/bin/Manager" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid' INT TERM
url="http://127.0.0.1:$port/pageWelcome.php?app=manager"
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --max-time 1 "$url"; then
    echo "Manager: $url"
    break
  fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
wait $pid
