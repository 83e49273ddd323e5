#!/usr/bin/env bash
# DatWatch benchmark: terminal bytes against the picture floor and ncurses,
# start-up against a program that only loads the terminal description,
# per-entry cost against the floor, and the micro-benchmarks.
#
#   bash bench/run.sh            (from the repository root or anywhere)
#
# Environment: BUILD_DIR (default <repo>/build-bench), REPEAT (timing runs per figure, default 31),
# MICRO=0 to leave out the micro-benchmarks, FUSE_REPEAT (timing runs per figure on the share,
# default 9), BEFORE_DW (a datwatch binary of the program before a change: its terminal
# figures beside this one's, bench/terminal.sh).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build-bench}"
REPEAT="${REPEAT:-31}"
MICRO="${MICRO:-1}"

source "$REPO/scripts/packages.sh"
ensure_packages cmake g++ make pkg-config python3 strace libncurses-dev libvterm-dev \
  libgtest-dev libbenchmark-dev fuse3 libfuse3-dev

cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DDATWATCH_BENCH=ON -DDATWATCH_TESTS=OFF >/dev/null
TARGETS=(datwatch dw_record dw_pty dw_ncurses_replay dw_picture_floor dw_terminfo_only dw_floor dw_slowfs
         dw_check_cost)
[ "$MICRO" != 0 ] && TARGETS+=(dw_micro)
cmake --build "$BUILD_DIR" -j8 --target "${TARGETS[@]}" >/dev/null

B="$BUILD_DIR"
DW="$B/datwatch"
PTY="$B/bench/dw_pty"
WORK="$(mktemp -d /tmp/datwatch-bench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
python3 "$REPO/bench/make_fixtures.py" "$WORK"

value() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# ----------------------------------- bytes, start-up, the system calls of a miss
bash "$REPO/bench/terminal.sh" "$B" "$WORK"

# ------------------------------------------------- per-entry marginal cost
syscalls() {  # dir command...: system calls of the command (strace -f -c)
  local dir="$1"; shift
  rm -f "$dir/DATWATCH.ERR" "$WORK/strace.out"
  "$PTY" --cwd "$dir" -- strace -f -c -o "$WORK/strace.out" "$@" >/dev/null
  awk '$NF == "total" { print $4 }' "$WORK/strace.out"
}
wall() {  # dir command...: median wall time in microseconds
  local dir="$1"; shift
  "$PTY" --repeat "$REPEAT" --cwd "$dir" -- "$@" | value wall_us_median
}
s_dw1=$(syscalls "$WORK/one" "$DW");        s_dw199=$(syscalls "$WORK/found199" "$DW")
s_fl1=$(syscalls "$WORK/one" "$B/bench/dw_floor"); s_fl199=$(syscalls "$WORK/found199" "$B/bench/dw_floor")
t_dw1=$(wall "$WORK/one" "$DW");            t_dw199=$(wall "$WORK/found199" "$DW")
t_fl1=$(wall "$WORK/one" "$B/bench/dw_floor"); t_fl199=$(wall "$WORK/found199" "$B/bench/dw_floor")
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a - b) / 198 }'; }
ms_dw=$(per "$s_dw199" "$s_dw1"); ms_fl=$(per "$s_fl199" "$s_fl1")
mt_dw=$(per "$t_dw199" "$t_dw1"); mt_fl=$(per "$t_fl199" "$t_fl1")

printf '\n## Marginal cost per checked entry ((199-entry run - 1-entry run) / 198, all found)\n\n'
printf '| figure | DatWatch (1 / 199 entries) | floor (1 / 199 entries) | DatWatch per entry | floor per entry | ratio |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
printf '| system calls | %s / %s | %s / %s | %s | %s | %s |\n' "$s_dw1" "$s_dw199" "$s_fl1" "$s_fl199" "$ms_dw" "$ms_fl" "$(ratio "$ms_dw" "$ms_fl")"
printf '| wall time, us (median of %s) | %s / %s | %s / %s | %s | %s | %s |\n' "$REPEAT" "$t_dw1" "$t_dw199" "$t_fl1" "$t_fl199" "$mt_dw" "$mt_fl" "$(ratio "$mt_dw" "$mt_fl")"

printf '\nDatWatch system calls of the 199-entry run by name (strace -f -c):\n\n```\n'
syscalls "$WORK/found199" "$DW" >/dev/null
sed -n '1,40p' "$WORK/strace.out"
printf '```\n'

# -------------------------------------------- a check on a local disk, four ways
printf '\n## One check on a local disk (199 files, median of %s passes)\n\n' "$REPEAT"
printf '| entry | bare loop (open, fstat, close), us | unguarded, us | guarded (as the run has it), us | in the helper, us | guarded / bare |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
"$B/bench/dw_check_cost" "$REPEAT" | while read -r kind rest; do
  read -r c_bare c_unguarded c_guarded c_helper < <(sed -n \
    's/bare_us=\([0-9.]*\) unguarded_us=\([0-9.]*\) guarded_us=\([0-9.]*\) helper_us=\([0-9.]*\)/\1 \2 \3 \4/p' <<<"$rest")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$kind" "$c_bare" "$c_unguarded" "$c_guarded" \
    "$c_helper" "$(ratio "$c_guarded" "$c_bare")"
done

# ------------------------------------------------- node directories on a share
bash "$REPO/bench/fuse.sh" "$B" "$WORK"

# ------------------------------------------------------ micro-benchmarks
if [ "$MICRO" != 0 ]; then
  printf '\n## Micro-benchmarks (Google Benchmark)\n\n```\n'
  "$B/bench/dw_micro" --benchmark_min_time=0.2 2>&1 | sed -n '/^---/,$p'
  printf '```\n'
fi
