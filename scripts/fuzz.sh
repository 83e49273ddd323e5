#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs
# each for a bounded time over a temporary copy of its seed corpus; new
# corpus entries never land in the source tree. Exits non-zero when a target
# crashes, reports a sanitizer error or finds a disagreement with its model.
#
# Environment: FUZZ_SECONDS (per target, default 60), BUILD_DIR (default
# <repo>/build-fuzz), FUZZ_WORK (where corpora and crash inputs go; default a
# new temporary directory, kept afterwards).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)

packages=(clang libclang-rt-14-dev cmake make pkg-config libncurses-dev)
source "$root/scripts/packages.sh"
ensure_packages "${packages[@]}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDATWATCH_FUZZ=ON -DDATWATCH_TESTS=OFF
cmake --build "$build" --target loader_fuzzer screen_fuzzer -j"$jobs"

work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/datwatch-fuzz.XXXXXX")}
mkdir -p "$work"
echo "fuzz work directory: $work"

# Seeds too large to keep in the tree: the longest line that loads, one byte
# more, a longest line whose last bytes are spaces, and the longest line and
# one byte more made mostly of the NULs that are dropped.
make_long_seeds() {
  local dir=$1
  head -c 32767 /dev/zero | tr '\0' 'L' >"$dir/line_32767"
  printf '\r\nY\r\n' >>"$dir/line_32767"
  head -c 32768 /dev/zero | tr '\0' 'L' >"$dir/line_32768"
  { head -c 32000 /dev/zero | tr '\0' 'L'; head -c 768 /dev/zero | tr '\0' ' '; } >"$dir/line_32768_spaces"
  { head -c 32766 /dev/zero; printf 'X\r\nY'; } >"$dir/line_32767_nuls"
  { head -c 32767 /dev/zero; printf 'X\r\nY'; } >"$dir/line_32768_nuls"
}

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

status=0
run_target() {
  local name=$1 max_len=$2
  local corpus="$work/$name/corpus" artifacts="$work/$name/artifacts/"
  local log="$work/$name/fuzz.log"
  rm -rf "$work/$name"
  mkdir -p "$corpus" "$artifacts"
  cp "$root/fuzz/corpus/${name%_fuzzer}/." "$corpus/" -R
  [ "$name" != loader_fuzzer ] || make_long_seeds "$corpus"

  local rc=0
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    local rate=?
    [ -n "$execs" ] && rate=$((execs / seconds))
    echo "$name: ok, ${execs:-?} executions in ${seconds} s ($rate per second), corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "$name: FAILED (exit $rc) after ${execs:-?} executions; log $log" >&2
    grep -E 'mismatch|ERROR|SUMMARY|runtime error' "$log" | head -20 >&2 || true
    ls "$artifacts" >&2 || true
    status=1
  fi
}

run_target loader_fuzzer 70000
run_target screen_fuzzer 8192
exit "$status"
