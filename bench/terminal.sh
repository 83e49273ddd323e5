#!/usr/bin/env bash
# The terminal figures of bench/run.sh: the bytes of whole runs against the
# picture floor and ncurses, the start-up against a program that only loads
# the terminal description, and the system calls of a miss.
#
#   bash bench/terminal.sh BUILD_DIR WORK_DIR
#
# WORK_DIR holds the fixtures of bench/make_fixtures.py. Environment: REPEAT
# (timing runs per figure, default 31); BEFORE_DW, a datwatch binary to
# measure beside this one (the program before a change), in the same run.
#
# Everything runs with no share mounted: in a mount namespace of its own
# with every network and FUSE file system of the machine detached, where
# that can be made (root); a mounted share sends every file call of a run
# through the helper process and changes what is measured.
set -euo pipefail

B="$1"
WORK="$2"
REPEAT="${REPEAT:-31}"
BEFORE_DW="${BEFORE_DW:-}"
share_pattern=' - (fuse|fuse\.[^ ]*|fuseblk|nfs4?|cifs|smb3|9p) '
if [ -z "${DW_TERMINAL_NAMESPACE:-}" ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private env DW_TERMINAL_NAMESPACE=1 bash -c '
    grep -E "$1" /proc/self/mountinfo | awk "{ print \$5 }" | sort -r |
      while read -r point; do umount -l "$point"; done
    shift
    exec bash "$@"' _ "$share_pattern" "$0" "$@"
fi
shares=$(grep -Ec "$share_pattern" /proc/self/mountinfo || true)

DW="$B/datwatch"
PTY="$B/bench/dw_pty"
value() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# The repeat controls (CSI n b) in a file of terminal output.
repeats() { { grep -aoP '\x1b\[[0-9;]*b' "$1" || true; } | wc -l; }

# ---------------------------------------------------------------- bytes
for fx in found199 miss20 miss199 long one; do
  rm -f "$WORK/$fx/DATWATCH.ERR"
  (cd "$WORK/$fx" && "$B/bench/dw_record" "$WORK/$fx.rec" <"$WORK/$fx/stdin.bin")
  rm -f "$WORK/$fx/DATWATCH.ERR"
done
printf '\n## Terminal bytes per whole run (TERM=xterm-256color, 80x25 pty)\n\n'
[ "$shares" = 0 ] || printf 'Shares mounted during the run: %s.\n\n' "$shares"
before_head="" before_rule=""
[ -n "$BEFORE_DW" ] && before_head=" before |" before_rule="---:|"
printf '| fixture | locale |%s DatWatch | floor | DatWatch / floor | ncurses | DatWatch / ncurses | rep sent | pictures | picture as ncurses |\n' "$before_head"
printf '|---|---|%s---:|---:|---:|---:|---:|---:|---:|---|\n' "$before_rule"
run_bytes() {  # program fixture locale raw-out screen-out: bytes
  local dir="$WORK/$2"
  rm -f "$dir/DATWATCH.ERR"
  "$PTY" --cwd "$dir" --stdin "$dir/stdin.bin" --locale "$3" --raw "$4" --screen "$5" -- "$1" |
    value bytes
  rm -f "$dir/DATWATCH.ERR"
}
for case in found199:C.UTF-8 miss20:C.UTF-8 miss199:C.UTF-8 long:C.UTF-8 one:C.UTF-8 \
            found199:C miss199:C; do
  fx=${case%%:*} locale=${case#*:}
  tag="$fx.$locale"
  seven=()
  [ "$locale" = C ] && seven=(--7bit)
  before_cell=""
  if [ -n "$BEFORE_DW" ]; then
    before_cell=" $(run_bytes "$BEFORE_DW" "$fx" "$locale" "$WORK/$tag.before.raw" "$WORK/$tag.before.screen") |"
  fi
  dw=$(run_bytes "$DW" "$fx" "$locale" "$WORK/$tag.raw" "$WORK/$tag.screen")
  floor_line=$("$B/bench/dw_picture_floor" "${seven[@]}" "$WORK/$fx.rec" || true)
  floor=$(value floor <<<"$floor_line")
  pictures=$(value pictures <<<"$floor_line")
  grep -q 'checked=yes' <<<"$floor_line" || floor="$floor (not shown right in libvterm)"
  nc=$("$PTY" --locale "$locale" --screen "$WORK/$tag.nc" -- "$B/bench/dw_ncurses_replay" "$WORK/$fx.rec" |
       value marked)
  same=no
  cmp -s "$WORK/$tag.screen" "$WORK/$tag.nc" && same=yes
  printf '| %s | %s |%s %s | %s | %s | %s | %s | %s | %s | %s |\n' "$fx" "$locale" "$before_cell" \
    "$dw" "$floor" "$(ratio "$dw" "${floor%% *}")" "$nc" "$(ratio "$dw" "$nc")" \
    "$(repeats "$WORK/$tag.raw")" "$pictures" "$same"
done

# ------------------------------------------------------------- start-up
printf '\n## Start-up: a 1-entry run against dw_terminfo_only (median of %s runs, us)\n\n' "$REPEAT"
programs=("$DW")
names=("DatWatch")
if [ -n "$BEFORE_DW" ]; then
  programs=("$BEFORE_DW" "$DW")
  names=("DatWatch before" "DatWatch")
fi
programs+=("$B/bench/dw_terminfo_only")
names+=("dw_terminfo_only")
one="$WORK/one"
declare -A headless first whole
for i in "${!programs[@]}"; do
  p=${programs[$i]}
  rm -f "$one/DATWATCH.ERR"
  headless[$i]=$("$PTY" --headless --repeat "$REPEAT" --cwd "$one" --stdin "$one/stdin.bin" -- "$p" |
                 value wall_us_median)
  rm -f "$one/DATWATCH.ERR"
  line=$("$PTY" --repeat "$REPEAT" --cwd "$one" --stdin "$one/stdin.bin" -- "$p")
  rm -f "$one/DATWATCH.ERR"
  whole[$i]=$(value wall_us_median <<<"$line")
  first[$i]=$(value first_output_us_median <<<"$line")
done
ref=$((${#programs[@]} - 1))
printf '| program | headless, whole run | ratio | pty, first byte | ratio | pty, whole run | ratio |\n'
printf '|---|---:|---:|---:|---:|---:|---:|\n'
for i in "${!programs[@]}"; do
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "${names[$i]}" \
    "${headless[$i]}" "$(ratio "${headless[$i]}" "${headless[$ref]}")" \
    "${first[$i]}" "$(ratio "${first[$i]}" "${first[$ref]}")" \
    "${whole[$i]}" "$(ratio "${whole[$i]}" "${whole[$ref]}")"
done
printf '\nSystem calls of the 1-entry run in the pty (the program'"'"'s own process, strace -c):\n\n'
printf '| program | rt_sigaction | all |\n|---|---:|---:|\n'
for i in "${!programs[@]}"; do
  rm -f "$one/DATWATCH.ERR" "$WORK/strace.out"
  "$PTY" --cwd "$one" --stdin "$one/stdin.bin" -- strace -c -o "$WORK/strace.out" "${programs[$i]}" >/dev/null
  rm -f "$one/DATWATCH.ERR"
  printf '| %s | %s | %s |\n' "${names[$i]}" \
    "$(awk '$NF == "rt_sigaction" { print $4 }' "$WORK/strace.out")" \
    "$(awk '$NF == "total" { print $4 }' "$WORK/strace.out")"
done

# ------------------------------------------------ the system calls of a miss
# Headless, keys from a file: (199 misses - 199 found) / 199.
count_calls() {  # dir program: the system calls of a headless run, by name
  rm -f "$1/DATWATCH.ERR" "$WORK/strace.out"
  (cd "$1" && setsid -w strace -f -c -o "$WORK/strace.out" "$2" <"$1/stdin.bin" >/dev/null 2>&1) || true
  rm -f "$1/DATWATCH.ERR"
  awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" {
         print $NF, $4 }' "$WORK/strace.out"
}
printf '\n## System calls of a miss (headless, keys from a file; (199 misses - 199 found) / 199)\n\n'
printf '| program | per miss | by name (per miss, those above 0.5) |\n|---|---:|---|\n'
for i in "${!programs[@]}"; do
  [ "$i" = "$ref" ] && continue
  count_calls "$WORK/found199" "${programs[$i]}" >"$WORK/found.calls"
  count_calls "$WORK/miss199" "${programs[$i]}" >"$WORK/miss.calls"
  awk -v name="${names[$i]}" '
    NR == FNR { found[$1] = $2; next }
    { miss[$1] = $2 }
    END {
      for (k in found) if (!(k in miss)) miss[k] = 0
      total = 0; detail = ""
      for (k in miss) {
        d = (miss[k] - found[k]) / 199; total += d
        if (d > 0.5 || d < -0.5) detail = detail sprintf("%s %.2f, ", k, d)
      }
      sub(/, $/, "", detail)
      printf "| %s | %.2f | %s |\n", name, total, detail
    }' "$WORK/found.calls" "$WORK/miss.calls"
done
