#!/bin/sh
# build.sh [release|asan|tsan] [TARGET...]: configures and builds into
# build/<kind>, every target or only those given. Warnings are errors here.
set -eu
kind="${1:-release}"
[ $# -gt 0 ] && shift
top=$(cd "$(dirname "$0")/.." && pwd)
case "$kind" in
  release) san="" ;;
  asan) san="asan" ;;
  tsan) san="tsan" ;;
  *) echo "build.sh: unknown build kind [$kind]" >&2; exit 2 ;;
esac
dir="$top/build/$kind"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$san" -DQV_WERROR=ON >/dev/null
targets=""
for t in "$@"; do targets="$targets --target $t"; done
# shellcheck disable=SC2086
cmake --build "$dir" $targets -- -j"$(nproc)" ${QV_NINJA_FLAGS:-}
