#!/bin/sh
# test.sh [KIND...]: installs what is needed, then builds and runs the whole
# suite. By default (release+san) one tree holds the optimised build and its
# twin under AddressSanitizer + UndefinedBehaviorSanitizer: the test code is
# compiled once and every suite runs against both builds of the product (the
# twin's tests are named san.*). test.sh asan builds a tree of its own where
# the test code is instrumented too; test.sh tsan runs the suite under
# ThreadSanitizer (neither is part of CI).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
kinds="${*:-release+san}"
# Most suites wait on servers, pipes and time-outs rather than the processor,
# so at least four run at once even on a small machine.
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
# The sanitizers' settings; a plain program ignores them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
for kind in $kinds; do
  echo "== $kind build" >&2
  "$top/scripts/build.sh" "$kind"
  echo "== $kind tests" >&2
  case "$kind" in
    tsan) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
  esac
  dir="$kind"
  [ "$kind" = release+san ] && dir=release
  (cd "$top/build/$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
done
echo "== all tests passed ($kinds)" >&2
