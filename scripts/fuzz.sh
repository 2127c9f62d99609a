#!/bin/sh
# fuzz.sh [RUNS | SECONDSs]: builds the frame fuzzer with clang (libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) into build/fuzz, apart
# from the g++ builds, and runs it over the replies a server could send:
# a fixed number of runs (default 200000), or for a time ("600s" is the
# ten-minute run made by hand). Not part of CI.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" fuzz
dir="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=asan \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target qvsd_frame_fuzz -- ${QV_NINJA_FLAGS:-}
limit="${1:-200000}"
case "$limit" in
  *s) bound="-max_total_time=${limit%s}" ;;
  *) bound="-runs=$limit" ;;
esac
corpus="$dir/corpus"
mkdir -p "$corpus"
cp "$top"/tests/fuzz/seeds/* "$corpus"/
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "$dir/tests/fuzz/qvsd_frame_fuzz" "$bound" -max_len=70000 -print_final_stats=1 "$corpus"
