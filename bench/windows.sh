#!/usr/bin/env bash
# Console calls of the Windows build per whole run, under Wine, against a
# naive back end that makes one console call per screen-library call:
#
#   bash bench/windows.sh        (from the repository root or anywhere)
#
# Builds the Windows tools in Release (into build-win-bench/, or BUILD_DIR)
# and runs dw_console_calls on each fixture of make_fixtures.py in a console
# (a pseudo-terminal of script(1), 80 x 25), standard input answering the
# misses.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build-win-bench}"

source "$REPO/scripts/packages.sh"
ensure_packages cmake make python3 bsdutils
ensure_packages --no-install-recommends g++-mingw-w64-x86-64 wine wine64

cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DDATWATCH_BENCH=ON -DDATWATCH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target dw_console_calls >/dev/null

WORK="$(mktemp -d /tmp/datwatch-winbench-XXXXXX)"
export WINEPREFIX="$WORK/wine-prefix" WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1  # makes the prefix
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
python3 "$REPO/bench/make_fixtures.py" "$WORK"

value() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" "$2"; }

printf '\n## Console calls per whole run (Windows build under Wine, 80x25 console)\n\n'
printf '| fixture | DatWatch calls | naive calls (one per screen-library call) | DatWatch / naive | flush points | flush points that made calls |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
for fx in found199 miss20 long one; do
  dir="$WORK/$fx"
  rm -f "$dir/DATWATCH.ERR"
  (cd "$dir" && script -qec "stty rows 25 cols 80 && wine '$BUILD_DIR/bench/dw_console_calls.exe' '$WORK/$fx.txt' <stdin.bin" /dev/null >/dev/null)
  out="$WORK/$fx.txt"
  [ "$(value console "$out")" = 1 ] || { echo "no console for $fx" >&2; exit 1; }
  calls=$(value console_calls "$out"); naive=$(value naive_calls "$out")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$fx" "$calls" "$naive" \
    "$(awk -v a="$calls" -v b="$naive" 'BEGIN { printf "%.3f", a / b }')" \
    "$(value flush_points "$out")" "$(value flush_points_with_calls "$out")"
done
