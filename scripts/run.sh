#!/bin/sh
# run.sh [ARGS...]: installs what is needed, builds qvdd and runs it with ARGS.
# The build's own output is shown only when it fails.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
log="$top/build/run-build.log"
mkdir -p "$top/build"
if ! QV_NINJA_FLAGS="${QV_NINJA_FLAGS:-}" "$top/scripts/build.sh" release qvdd >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: building qvdd failed (log: $log)" >&2
  exit 1
fi
exec "$top/build/release/src/opt/qvdd/qvdd" "$@"
