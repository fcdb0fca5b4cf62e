#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the tree built without LINKTUNE_EPOLL and its whole suite, then the
#      same tree as a normal build and its suite, and the package,
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. every libFuzzer target for a bounded time.
# Every test that opens sockets runs in a private network of its own
# (scripts/netns.sh); the whole run sits in one more private namespace, so
# nothing reaches this machine's network.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the tests make network namespaces" >&2
    exit 1
fi

bash scripts/deps.sh

jobs=$(nproc)
# Both decoders reach their full edge coverage within about 10 s; the rest
# of the budget goes to the suite without LINKTUNE_EPOLL.
fuzz_seconds=${LT_FUZZ_SECONDS:-30}

build() { # dir, extra cmake args... [-- targets...]
    local dir=$1; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    [ $# -gt 0 ] && { shift; targets=("$@"); }
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
}

# The portable configuration first: Qt's own event dispatcher, no raised
# limit (the benchmarks are no tests: left out). The same tree then takes the
# defaults, whatever an earlier run left, so that only what the option
# changes is rebuilt and the tree ends as a normal build.
build build -U'LINKTUNE_*' -DLINKTUNE_EPOLL=OFF -DLINKTUNE_BENCH=OFF
build build-asan -DLINKTUNE_SANITIZE=ON -DLINKTUNE_BENCH=OFF
# Only the fuzzers: the windows and the program are built and tested above.
CC=clang-14 CXX=clang++-14 build build-fuzz -DLINKTUNE_FUZZ=ON -- fuzzers
# The benchmarks without the tests: configured only (they share the
# simulated board), the sources are built above.
cmake -S . -B build-notests -G Ninja -DLINKTUNE_TESTS=OFF -DLINKTUNE_BENCH=ON >/dev/null

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Qt's own one-time allocations are not ours to chase.
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0

suite() { # build dir
    unshare --net -- bash -c 'ip link set lo up; ctest --test-dir '"$1"' --output-on-failure -j '"$jobs"
}

status=0
echo "== tests without LINKTUNE_EPOLL =="
suite build || status=1

build build -U'LINKTUNE_*'
echo "== tests =="
suite build || status=1
echo "== package =="; bash scripts/check-package.sh build || status=1

echo "== tests with sanitizers =="
suite build-asan || status=1

echo "== fuzzing (${fuzz_seconds}s each) =="
shopt -s nullglob
pids=()
for f in build-fuzz/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] || continue # not the *_autogen directories
    name=$(basename "$f")
    corpus=$(mktemp -d)
    seeds=fuzz/corpus/${name#fuzz_}
    (
        cd "$corpus"
        if "$root/$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 "$corpus" "$root/$seeds" >"$corpus/log" 2>&1; then
            echo "$name: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$corpus/log" | grep -o '[0-9]*$') runs)"
        else
            echo "$name: FINDING"; tail -n 60 "$corpus/log"; exit 1
        fi
    ) &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done

if [ $status -eq 0 ]; then echo "all tests passed"; else echo "some tests failed"; fi
exit $status
