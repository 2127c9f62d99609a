#!/bin/sh
# run.sh [ARGS...]: installs what is needed, builds qvdd and runs it with ARGS.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
QV_NINJA_FLAGS="${QV_NINJA_FLAGS:-}" "$top/scripts/build.sh" release >&2
bin="$top/build/release/src/opt/qvdd/qvdd"
if [ ! -x "$bin" ]; then
  echo "run.sh: the qvdd front end is not built yet; the libraries and tests are (scripts/test.sh)" >&2
  exit 1
fi
exec "$bin" "$@"
