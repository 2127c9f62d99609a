#!/bin/sh
# test.sh: installs what is needed, then builds and runs the whole suite twice:
# an optimised build and one under AddressSanitizer + UndefinedBehaviorSanitizer.
# test.sh tsan runs the suite under ThreadSanitizer instead (not part of CI).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
kinds="${*:-release asan}"
jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
for kind in $kinds; do
  echo "== $kind build" >&2
  "$top/scripts/build.sh" "$kind"
  echo "== $kind tests" >&2
  case "$kind" in
    asan) export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            LSAN_OPTIONS="suppressions=$top/tests/lsan.supp" ;;
    tsan) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
  esac
  (cd "$top/build/$kind" && ctest --output-on-failure -j"$jobs" --timeout 300)
done
echo "== all tests passed ($kinds)" >&2
