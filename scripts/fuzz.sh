#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) in
# build-fuzz/ and runs each for a fixed time on its committed corpus, which
# includes the regress-* inputs of every fault found so far. Fails when any
# target finds a crash, a leak, a time-out or a broken check.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRZ_FUZZ=ON -DRZ_TESTS=OFF >/dev/null
if ! ninja -C "$dir" -j"$(nproc)" fuzz_targets >"$dir/fuzz-build.log" 2>&1; then
    tail -n 40 "$dir/fuzz-build.log"
    exit 1
fi

if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    targets=()
    for src in tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$src" _fuzz.cpp)")
    done
fi

max_len_of() {
    case "$1" in
        hub_messages) echo 4096 ;;
        tunnel_lines) echo 20000 ;;
        *) echo 4096 ;;
    esac
}

status=0
for name in "${targets[@]}"; do
    bin="$dir/${name}_fuzz"
    corpus="tests/fuzz/corpus/$name"
    # New inputs go to a scratch directory; the committed corpus is only read.
    scratch="$dir/fuzz-work/$name"
    artifacts="$dir/fuzz-artifacts/$name"
    mkdir -p "$scratch" "$artifacts"
    args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len="$(max_len_of "$name")"
          -print_final_stats=1 -artifact_prefix="$artifacts/")
    [[ -f "tests/fuzz/$name.dict" ]] && args+=(-dict="tests/fuzz/$name.dict")
    echo "== fuzz $name (${seconds}s)"
    log="$dir/fuzz-$name.log"
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$bin" "${args[@]}" "$scratch" "$corpus" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units' "$log" | sed 's/^/   /' || true
    else
        status=1
        echo "   FAILED: see $log; crashing inputs are in $artifacts/"
        grep -E 'ERROR|SUMMARY|check failed|invariant broken|error' "$log" | head -n 5 | sed 's/^/   /' || true
    fi
done
exit "$status"
