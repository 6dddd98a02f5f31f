#!/usr/bin/env bash
# Runs a test program with a slow "python3" wrapper first on PATH, as a version manager's shim would
# be: the program must pass and never start the wrapper (it uses the interpreter the build found).
#   slow_python_first_on_path.sh <test program> [its arguments...]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/python3" <<WRAPPER
#!/bin/sh
echo "\$0 \$*" >>"$work/started"
sleep 5
exec /usr/bin/python3 "\$@"
WRAPPER
chmod +x "$work/bin/python3"
status=0
PATH="$work/bin:$PATH" "$@" || status=$?
if [ -e "$work/started" ]; then
  echo "the slow python3 first on PATH was started:" >&2
  cat "$work/started" >&2
  exit 1
fi
exit $status
