#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and integration suites, the same suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the unit suites of core, queue, hub, ws and
# server under ThreadSanitizer, short fuzzing runs, the web client's unit
# tests and the browser tests.
#
# Every stage runs whatever happened before it (a broken sanitizer build does
# not hide the stages after it); each one's result is printed at the end and
# the script fails if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests || exit 1

jobs="$(nproc)"
results=()
failed=0

# stage NAME COMMAND...: runs COMMAND with errexit on, records its result.
stage() {
    local name=$1
    shift
    echo "== $name"
    # Not under `if`: errexit is ignored in a condition, subshells included.
    (set -e; "$@")
    local rc=$?
    if ((rc == 0)); then
        results+=("passed  $name")
    else
        results+=("FAILED  $name (exit $rc)")
        failed=1
    fi
}

build_release() {
    # Tests on, also when scripts/run.sh configured this build without them.
    scripts/build.sh build -DRZ_TESTS=ON
}

run_ctest() {
    ctest --test-dir build --output-on-failure -j"$jobs"
}

run_asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=ON >/dev/null
    ninja -C build-asan -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

run_tsan() {
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRZ_TSAN=ON >/dev/null
    local targets
    targets=$(ninja -C build-tsan -t targets all | grep -oE '^unit_(core|queue|hub|ws|server):' | tr -d ':' | sort -u)
    [[ -n "$targets" ]] || { echo "no unit suites found for ThreadSanitizer" >&2; return 1; }
    # shellcheck disable=SC2086
    ninja -C build-tsan -j"$jobs" $targets
    local t status=0
    for t in $targets; do
        echo "-- $t"
        TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1 || status=1
    done
    return "$status"
}

run_fuzz() {
    scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
}

run_web_unit() {
    # node's own runner; tests/web/register.mjs strips the types of web/src's modules.
    node --import ./tests/web/register.mjs --test tests/web/
}

run_browser() {
    REZOZUD_BIN="$PWD/build/rezozud" node --test --test-concurrency=1 tests/e2e/
}

stage "build" build_release
stage "unit and integration tests" run_ctest
stage "AddressSanitizer + UndefinedBehaviorSanitizer" run_asan
stage "ThreadSanitizer (core, queue, hub, ws and server unit suites)" run_tsan
stage "fuzz targets (short runs on the committed corpora)" run_fuzz
stage "web client unit tests" run_web_unit
stage "browser tests" run_browser

echo "== results"
printf '%s\n' "${results[@]}"
exit "$failed"
