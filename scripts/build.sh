#!/bin/sh
# build.sh [release|release+san|asan|tsan] [TARGET...]: configures and builds
# into build/<kind>, every target or only those given. Warnings are errors
# here. release+san builds build/release with a sanitized twin (address and
# undefined behaviour) of every library, of qvdd and of every test suite, the
# suites' objects shared between the two; asan and tsan are trees of their
# own where the tests are instrumented too.
set -eu
kind="${1:-release}"
[ $# -gt 0 ] && shift
top=$(cd "$(dirname "$0")/.." && pwd)
twin=""
case "$kind" in
  release) san="" ;;
  release+san) san="" kind=release twin="-DQV_SAN_TWIN=ON" ;;
  asan) san="asan" ;;
  tsan) san="tsan" ;;
  *) echo "build.sh: unknown build kind [$kind]" >&2; exit 2 ;;
esac
dir="$top/build/$kind"
# shellcheck disable=SC2086
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$san" -DQV_WERROR=ON $twin >/dev/null
targets=""
for t in "$@"; do targets="$targets --target $t"; done
# shellcheck disable=SC2086
cmake --build "$dir" $targets -- -j"$(nproc)" ${QV_NINJA_FLAGS:-}
