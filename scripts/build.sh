#!/bin/sh
# build.sh [release|asan|tsan]: configures and builds into build/<kind>.
set -eu
kind="${1:-release}"
top=$(cd "$(dirname "$0")/.." && pwd)
case "$kind" in
  release) san="" ;;
  asan) san="asan" ;;
  tsan) san="tsan" ;;
  *) echo "build.sh: unknown build kind [$kind]" >&2; exit 2 ;;
esac
dir="$top/build/$kind"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$san" >/dev/null
cmake --build "$dir" -- -j"$(nproc)" ${QV_NINJA_FLAGS:-}
