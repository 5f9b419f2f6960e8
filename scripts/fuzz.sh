#!/usr/bin/env bash
# Fuzzes each target (or the ones named) for a while, starting from its kept
# corpus fuzz/corpus/<target>/, then merges the new inputs that add coverage
# into that corpus and prints one summary line per target. A crash leaves its
# reproducer in fuzz/crashes/<target>/ and the target is started again, until
# its time is up or it has crashed kMaxCrashes times.
# Usage: scripts/fuzz.sh [--minutes N] [target...]
# Environment: FD_JOBS (build jobs, default: cores); FD_BUILD_LOCK (a file the
# build holds a lock on, for machines where several people build at once).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly build=build-fuzz
readonly max_crashes=5
minutes=10
targets=()

usage() { sed -n '7,10s/^# \{0,1\}//p' "$0"; }

while [ $# -gt 0 ]; do
    case "$1" in
    --minutes)
        [ $# -ge 2 ] || { usage >&2; exit 2; }
        minutes="$2"
        shift 2
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "unknown option $1" >&2
        usage >&2
        exit 2
        ;;
    *)
        targets+=("$1")
        shift
        ;;
    esac
done
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
    echo "--minutes takes a whole number of minutes, at least 1" >&2
    exit 2
fi
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi
for target in "${targets[@]}"; do
    [ -d "fuzz/corpus/$target" ] || { echo "no target $target (no fuzz/corpus/$target)" >&2; exit 2; }
done

locked() {
    if [ -n "${FD_BUILD_LOCK:-}" ]; then
        flock "$FD_BUILD_LOCK" "$@"
    else
        "$@"
    fi
}

# The same configuration as the fuzz step of scripts/test.sh.
if ! grep -qs '^FD_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    locked cmake -S . -B "$build" -G Ninja -DFD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DFD_FUZZ=ON -DFD_SANITIZE=ON -DFD_TESTS=OFF -DFD_BENCH=OFF -DFD_DESKTOP=OFF \
        >/dev/null
fi
# The lock is taken only when there is something to build.
if ! ninja -C "$build" -n "${targets[@]/#/fuzz_}" | grep -q 'no work to do'; then
    locked cmake --build "$build" -j "${FD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
fi

files_in() { find "$1" -maxdepth 1 -type f | wc -l; }

# The last value of a libFuzzer status field ("cov:", "ft:") in a log, or "-".
last_field() {
    grep -o "$1 [0-9]*" "$2" | tail -n 1 | awk '{ print $2 }' | grep . || echo -
}

summary=()
for target in "${targets[@]}"; do
    fuzzer="$build/fuzz/fuzz_$target"
    corpus="fuzz/corpus/$target"
    scratch="$build/fuzz/scratch/$target"
    crashes="fuzz/crashes/$target"
    logs="$build/fuzz/logs/$target"
    rm -rf "$scratch" "$logs"
    mkdir -p "$scratch" "$crashes" "$logs"
    before=$(files_in "$corpus")

    echo "=== $target: $minutes min ==="
    deadline=$((SECONDS + minutes * 60))
    runs=0
    crashed=0
    attempt=0
    while [ $SECONDS -lt $deadline ] && [ $crashed -lt $max_crashes ]; do
        attempt=$((attempt + 1))
        log="$logs/run-$attempt.log"
        # New inputs go to the first folder given, the scratch one; the kept corpus is only read.
        status=0
        "$fuzzer" -max_total_time=$((deadline - SECONDS)) -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
            -artifact_prefix="$crashes/" "$scratch" "$corpus" >"$log" 2>&1 || status=$?
        executed=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{ print $2 }' | tail -n 1)
        if [ -z "$executed" ]; then # a crash prints no final stats: take the last status line
            executed=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
        fi
        runs=$((runs + ${executed:-0}))
        if [ $status -ne 0 ]; then
            crashed=$((crashed + 1))
            echo "$target: crash (exit $status), see $log"
            grep -m 3 -E 'ERROR: |SUMMARY: |Test unit written to' "$log" || true
        fi
    done
    cov=$(last_field 'cov:' "$log")
    ft=$(last_field 'ft:' "$log")

    # Only inputs that add coverage join the kept corpus, which thereby stays small.
    "$fuzzer" -merge=1 -rss_limit_mb=2048 -timeout=20 "$corpus" "$scratch" >"$logs/merge.log" 2>&1 ||
        echo "$target: the merge failed, see $logs/merge.log"
    after=$(files_in "$corpus")
    summary+=("$(printf '%-16s %3d min  runs %10d  cov %6s  ft %6s  corpus %4d -> %4d  crashes %d' \
        "$target" "$minutes" "$runs" "$cov" "$ft" "$before" "$after" "$crashed")")
    echo "${summary[-1]}"
done

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
