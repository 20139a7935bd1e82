#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and integration suites, the same suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the hub's and the server's unit suites under
# ThreadSanitizer, short fuzzing runs, the web client's unit tests and the
# browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

jobs="$(nproc)"
status=0

echo "== build"
# Tests on, also when scripts/run.sh configured this build without them.
scripts/build.sh build -DRZ_TESTS=ON

echo "== unit and integration tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRZ_SANITIZE=ON >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1

echo "== ThreadSanitizer (hub and server unit tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRZ_TSAN=ON >/dev/null
tsan_targets=$(ninja -C build-tsan -t targets all | grep -oE '^unit_(core|queue|hub|ws|server):' | tr -d ':' | sort -u)
ninja -C build-tsan -j"$jobs" $tsan_targets
for t in $tsan_targets; do
    TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1 || status=1
done

echo "== fuzz targets (short runs on the committed corpora)"
scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

echo "== web client unit tests"
# node's own runner; tests/web/register.mjs strips the types of web/src's modules.
node --import ./tests/web/register.mjs --test tests/web/ || status=1

echo "== browser tests"
REZOZUD_BIN="$PWD/build/rezozud" node --test --test-concurrency=1 tests/e2e/ || status=1

exit "$status"
