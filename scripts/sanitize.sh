#!/usr/bin/env bash
# Builds DatWatch and every test with AddressSanitizer and UBSan (warnings as
# errors) and runs the whole CTest suite, unit and end-to-end, under them.
#
# The sanitizers write their reports into files (the end-to-end tests run the
# program in a pseudo-terminal, where a report on stderr would land on the
# emulated screen); any report fails the script, and so does any failing test.
#
# Environment: BUILD_DIR (default <repo>/build-asan), CXX (default g++).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}
jobs=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
  -DDATWATCH_SANITIZE=ON -DDATWATCH_WERROR=ON -DDATWATCH_TESTS=ON
cmake --build "$build" -j"$jobs"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="log_path=$reports/lsan"

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "sanitizer reports:" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize: every test passed, no sanitizer report"
fi
exit "$status"
