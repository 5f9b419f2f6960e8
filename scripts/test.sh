#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzzer for a while,
# and last the full suite of the ordinary build, the desktop client's window
# tests among them (each starts an Xvfb display of its own).
# The packages are made from the ordinary build, which therefore has the distribution's flags.
# Environment: FD_JOBS (parallel builds, default: cores), FD_TEST_JOBS (parallel tests, default:
# twice the cores, since most of them wait on sockets and timers), FD_FUZZ_SECONDS (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${FD_JOBS:-$(nproc)}"
test_jobs="${FD_TEST_JOBS:-$((2 * $(nproc)))}"
fuzz_seconds="${FD_FUZZ_SECONDS:-30}"
common=(-G Ninja -DFD_WERROR=ON)
# Every build here is a unity build: several sources compiled as one, so that the heavy headers are
# read once per batch (a build by hand compiles each source alone, which keeps every file's own
# includes honest). The sanitizer and fuzzing builds keep line tables only: their reports name files
# and lines, and the compiler spends a fifth less time than on full debugging information.
unity=(-DCMAKE_UNITY_BUILD=ON)
lines_only=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${unity[@]}")

# Each stage's time is printed at its end, so that the next person sees where the time goes.
stage=""
stage_began=$SECONDS
stage_ended() {
    [ -z "$stage" ] || printf '=== %s: %d s (%d s in all) ===\n' "$stage" $((SECONDS - stage_began)) "$SECONDS"
}
step() {
    stage_ended
    stage="$*"
    stage_began=$SECONDS
    printf '\n=== %s ===\n' "$*"
}

# The remote SQL tests also run against PostgreSQL when one can be started here.
if [ -z "${FD_TEST_POSTGRES:-}" ] && ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
    FD_TEST_POSTGRES="$(scripts/start-postgres.sh)"
    export FD_TEST_POSTGRES
    trap 'scripts/start-postgres.sh --stop' EXIT
fi

# The tests that flood a node (with requests, connections or the cluster's notices) measure what it
# holds and whom it still serves meanwhile: they run one at a time after the others, not beside them.
floods='ServerGuardsOnOutput|ServerHostilePeers|ServerGuards\.|ClusterCatchUp'
run_tests() {
    ctest "$@" -E "$floods" -j "$test_jobs" --output-on-failure
    ctest "$@" -R "$floods" -j 1 --output-on-failure
}

step "ASan+UBSan build: unit tests"
cmake -S . -B build-asan "${common[@]}" "${lines_only[@]}" -DCMAKE_BUILD_TYPE=Debug -DFD_SANITIZE=ON -DFD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests --test-dir build-asan -L 'unit|e2e'

step "TSan build: the session's threads and the server's workers"
cmake -S . -B build-tsan "${common[@]}" "${lines_only[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFD_TSAN=ON -DFD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target session_tests e2e_tests server_tests
# Server processes are forked only by the other e2e tests: the sanitizer cannot follow a fork of a
# threaded process, so it watches the sessions held against scripted loopback peers and against a
# node running in the test process itself.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1"
build-tsan/tests/session/session_tests
build-tsan/tests/e2e/e2e_tests --gtest_filter='ScriptedPeerSession.*:ThreadedSession.*:ThreadedDownload.*:ServedBlocks.*'
build-tsan/tests/server/server_tests --gtest_filter='TaskPool.*:MessageStoreTest.*:SqliteDatabaseTest.*'
unset TSAN_OPTIONS

step "Fuzzers (clang, libFuzzer, ${fuzz_seconds}s each)"
cmake -S . -B build-fuzz "${common[@]}" "${lines_only[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DFD_FUZZ=ON -DFD_SANITIZE=ON -DFD_TESTS=OFF -DFD_BENCH=OFF -DFD_DESKTOP=OFF \
    -DFD_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz -L fuzz -j "$jobs" --output-on-failure

step "Release build with the packages' flags: the packages and lintian"
scripts/package.sh build -DFD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFD_TESTS=ON -DFD_BENCH=ON "${unity[@]}"

step "Release build: all tests"
run_tests --test-dir build -LE gui
# Each window test runs a browser of its own: no more of them at once than there are cores.
ctest --test-dir build -L gui -j "$jobs" --output-on-failure

step "Debian packages: install, check, remove"
scripts/check-packages.sh build
stage_ended
