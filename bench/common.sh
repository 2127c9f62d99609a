# Shared helpers of the benchmarks; sourced by bench/<name>.
# Builds the optimised qvdd, makes test files in the page cache, times
# commands and prints medians and ratios. Nothing here asserts a time.
set -eu
bench_top=$(cd "$(dirname "$0")/.." && pwd)
bench_dir="${QV_BENCH_DIR:-$bench_top/build/bench}"
bench_runs="${QV_BENCH_RUNS:-5}"
mkdir -p "$bench_dir"

# Builds qvdd (release) once per run of a benchmark; sets QVDD.
# QV_BENCH_QVDD=path times that binary instead, without a build.
bench_build() {
    if [ -n "${QV_BENCH_QVDD:-}" ]; then QVDD=$QV_BENCH_QVDD; return 0; fi
    sh "$bench_top/scripts/build.sh" release >/dev/null
    QVDD="$bench_top/build/release/src/opt/qvdd/qvdd"
}

# Installs the Debian packages a benchmark compares against, when missing.
bench_need() {
    missing=""
    for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq >/dev/null && apt-get install -y -qq $missing >/dev/null
    else
        sudo apt-get update -qq >/dev/null && sudo apt-get install -y -qq $missing >/dev/null
    fi
}

# bench_file PATH MIB: a file of MIB MiB of random data (kept between runs),
# then read so it sits in the page cache. The file is read again before
# every timed run (bench_warm): a machine that reclaims cold pages while the
# benchmark goes on would otherwise time reads from the disk.
bench_hot=""
bench_file() {
    if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" -ne $(( $2 * 1048576 )) ]; then
        head -c $(( $2 * 1048576 )) /dev/urandom > "$1"
    fi
    bench_hot="$bench_hot $1"
    cat "$1" > /dev/null
}

# bench_mem_dir MIB: a folder on a memory file system (tmpfs) with room
# for MIB MiB, made under QV_BENCH_MEM_DIR or /dev/shm; prints its path,
# or nothing when there is none. An output there lives in the page cache
# only: a tool that syncs what it wrote (qvdd syncs every file it wrote
# at close) and one that does not then do the same work, so such a run
# times the tools and not the disk's write-back.
bench_mem_dir() {
    local top="${QV_BENCH_MEM_DIR:-/dev/shm}" d
    [ -d "$top" ] || return 0
    [ "$(stat -f -c %T "$top" 2>/dev/null)" = tmpfs ] || return 0
    [ "$(df -Pm "$top" | awk 'NR == 2 {print $4}')" -ge "$1" ] || return 0
    d="$top/qvdd-bench.$$"
    mkdir -p "$d" && echo "$d"
}

# bench_warm: before a timed run, untimed: removes the files listed in
# bench_scrap (outputs each run must create anew), flushes what the last
# run left dirty (so no run pays for the write-back of the one before it)
# and reads the benchmark's files into the page cache again.
bench_scrap=""
bench_warm() {
    local f
    for f in $bench_scrap; do rm -f "$f"; done
    sync
    for f in $bench_hot; do [ -f "$f" ] && cat "$f" > /dev/null; done
    return 0
}

# bench_time CMD...: seconds (wall clock) of one run, output discarded.
# The clock is the shell's own: a "date" process on each side of the run
# would add its start-up (a millisecond or two) to every time, which is
# much of a fast command's.
bench_time() {
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "bench: command failed: $*" >&2; return 1; }
    t1=$EPOCHREALTIME
    echo "$t0 $t1" | awk '{printf "%.4f\n", $2 - $1}'
}

# bench_median T1 T2 ...: the median of the times.
bench_median() {
    printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR % 2) printf "%.4f\n", a[(NR+1)/2]; else printf "%.4f\n", (a[NR/2]+a[NR/2+1])/2}'
}

# bench_pair NAME_A NAME_B -- CMD_A... -- CMD_B...: runs the two commands
# bench_runs times each, alternating, each after bench_warm, and prints
# both medians and A/B.
bench_pair() {
    name_a=$1; name_b=$2; shift 3
    cmd_a=""; while [ "$1" != "--" ]; do cmd_a="$cmd_a '$1'"; shift; done; shift
    cmd_b=""; for w in "$@"; do cmd_b="$cmd_b '$w'"; done
    ta=""; tb=""
    i=0
    while [ $i -lt "$bench_runs" ]; do
        bench_warm; ta="$ta $(eval bench_time $cmd_a)"
        bench_warm; tb="$tb $(eval bench_time $cmd_b)"
        i=$((i + 1))
    done
    ma=$(bench_median $ta); mb=$(bench_median $tb)
    echo "$ma $mb" | awk -v a="$name_a" -v b="$name_b" \
        '{printf "%-40s %8.3fs  %-28s %8.3fs  ratio %.2f\n", a, $1, b, $2, $1 / $2}'
}
