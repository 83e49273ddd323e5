#!/usr/bin/env bash
# Node directories on a share: DatWatch against the bare open/fstat/close
# loop (dw_floor) on dw_slowfs, the FUSE file system of the tests that
# counts every request it receives, with every lookup, getattr and open
# answered 0 and 2 ms late. Run by bench/run.sh:
#
#   bash bench/fuse.sh BUILD_DIR WORK_DIR
#
# 199 node directories, 19 of them without PCBOARD.DAT, listed by absolute
# path from a local installation directory. Requests per found entry are
# counted on each found entry's own directory; requests per miss are the
# rest of the run's requests over the 19 misses. Wall time: median of
# FUSE_REPEAT runs (default 9) in the pty, whole run and marginal per entry
# ((199-entry run - 1-entry run) / 198).
set -euo pipefail

B="$1"
WORK="$2"
FUSE_REPEAT="${FUSE_REPEAT:-9}"
DW="$B/datwatch"
PTY="$B/bench/dw_pty"
FLOOR="$B/bench/dw_floor"
FS="$B/tests/fuse/dw_slowfs"

printf '\n## Node directories on a share (dw_slowfs, FUSE)\n\n'
if [ ! -x "$FS" ]; then
  printf 'Skipped: dw_slowfs was not built (libfuse3-dev missing).\n'
  exit 0
fi
if [ ! -w /dev/fuse ]; then
  printf 'Skipped: /dev/fuse is not available here.\n'
  exit 0
fi

S="$WORK/share"
mkdir -p "$S/data" "$S/mnt" "$S/inst" "$S/one" "$S/local"

# The same 199-entry run on a local disk, all found, before and while the
# share is mounted: while any share is mounted every file call of the run
# goes through the helper process.
# The misses: 199 local node directories without PCBOARD.DAT, standard input
# answering each.
mkdir -p "$S/localmiss"
: >"$S/local/DATWATCH.LOC"
: >"$S/localmiss/DATWATCH.LOC"
for i in $(seq 1 199); do
  node=$(printf 'NODE%03d' "$i")
  mkdir -p "$S/local/$node" "$S/localmiss/$node"
  : >"$S/local/$node/PCBOARD.DAT"
  printf '%s/%s\\\r\n' "$S/local" "$node" >>"$S/local/DATWATCH.LOC"
  printf '%s/%s\\\r\n' "$S/localmiss" "$node" >>"$S/localmiss/DATWATCH.LOC"
done
head -c 256 /dev/zero | tr '\0' k >"$S/localmiss/stdin.bin"
# local_wall DIR: the run's median wall time there; misses are answered from
# DIR/stdin.bin, and the log is emptied before each run.
local_wall() {
  local stdin=()
  [ -f "$1/stdin.bin" ] && stdin=(--stdin "$1/stdin.bin")
  "$PTY" --repeat "$FUSE_REPEAT" --cwd "$1" "${stdin[@]}" -- bash -c 'rm -f DATWATCH.ERR; exec "$0"' "$DW" |
    sed -n 's/.*wall_us_median=\([0-9.]*\).*/\1/p'
}
share_pattern=' - (fuse|fuse\.[^ ]*|fuseblk|nfs4?|cifs|smb3|9p) '
# Without a share: in a mount namespace of its own with every share of this
# machine detached, where that can be made (root); else as the machine is.
without_shares() {  # DIR: local_wall in a mount namespace with every share detached
  unshare -m --propagation private bash -c "$(declare -f local_wall)"'
    grep -E "$1" /proc/self/mountinfo | awk "{ print \$5 }" | sort -r |
      while read -r point; do umount -l "$point"; done
    PTY=$2 FUSE_REPEAT=$3 DW=$4 local_wall "$5"
  ' _ "$share_pattern" "$PTY" "$FUSE_REPEAT" "$DW" "$1"
}
if unshare -m --propagation private true 2>/dev/null; then
  without=without_shares
  without_note="in a mount namespace with every share detached"
else
  without=local_wall
  without_note="shares listed at the time: $(grep -Ec "$share_pattern" /proc/self/mountinfo || true)"
fi
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
"$FS" --data "$S/data" --mount "$S/mnt" --control "$S/control" >"$S/ready" 2>"$S/fs.err" &
fs_pid=$!
stop_fs() {
  kill -CONT "$fs_pid" 2>/dev/null || true
  "$FS" ctl "$S/control" quit >/dev/null 2>&1 || true
  wait "$fs_pid" 2>/dev/null || true
}
trap stop_fs EXIT
for _ in $(seq 200); do
  grep -q ready "$S/ready" 2>/dev/null && break
  kill -0 "$fs_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q ready "$S/ready" 2>/dev/null; then
  printf 'Skipped: FUSE cannot be mounted here: %s\n' "$(cat "$S/fs.err")"
  exit 0
fi

ctl() { "$FS" ctl "$S/control" "$@"; }
# Round trips in a "counts" answer: every kind but FORGET and BATCH_FORGET.
trips() { awk '$1 != "FORGET" && $1 != "BATCH_FORGET" && $1 != "expired" { n += $2 } END { print n + 0 }'; }
kinds() { awk '$1 != "expired" { printf "%s%s %s", sep, $1, $2; sep = ", " }'; }

found=()
: >"$S/inst/DATWATCH.LOC"
for i in $(seq 1 199); do
  node=$(printf 'NODE%03d' "$i")
  mkdir -p "$S/data/$node"
  if [ $((i % 10)) -eq 0 ]; then
    :  # 10, 20, ..., 190: 19 misses
  else
    : >"$S/data/$node/PCBOARD.DAT"
    found+=("$node")
  fi
  printf '%s/%s\\\r\n' "$S/mnt" "$node" >>"$S/inst/DATWATCH.LOC"
done
printf '%s/NODE001\\\r\n' "$S/mnt" >"$S/one/DATWATCH.LOC"
head -c 64 /dev/zero | tr '\0' k >"$S/inst/stdin.bin"
cp "$S/inst/stdin.bin" "$S/one/stdin.bin"
misses=$((199 - ${#found[@]}))

# counts DIR COMMAND...: runs the command once in DIR; sets run_total,
# run_kinds, per_found, per_miss.
counts() {
  local dir="$1"; shift
  rm -f "$dir/DATWATCH.ERR"
  ctl reset >/dev/null
  "$PTY" --cwd "$dir" --stdin "$dir/stdin.bin" -- "$@" >/dev/null
  local all found_sum=0 node
  all=$(ctl counts)
  for node in "${found[@]}"; do
    found_sum=$((found_sum + $(ctl counts "$node" | trips)))
  done
  run_total=$(trips <<<"$all")
  run_kinds=$(kinds <<<"$all")
  per_found=$(awk -v a="$found_sum" -v n="${#found[@]}" 'BEGIN { printf "%.2f", a / n }')
  per_miss=$(awk -v a="$run_total" -v f="$found_sum" -v n="$misses" 'BEGIN { printf "%.2f", (a - f) / n }')
}
wall() {  # DIR COMMAND...: median wall time in microseconds
  local dir="$1"; shift
  rm -f "$dir/DATWATCH.ERR"
  "$PTY" --repeat "$FUSE_REPEAT" --cwd "$dir" --stdin "$dir/stdin.bin" -- "$@" |
    sed -n 's/.*wall_us_median=\([0-9.]*\).*/\1/p'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }
per_entry() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 198 }'; }

printf '199 node directories on the share, 19 without PCBOARD.DAT; every LOOKUP, GETATTR and\n'
printf 'OPEN answered D ms late; requests as counted by the file system (FORGET left out);\n'
printf 'wall time median of %s runs in the pty.\n\n' "$FUSE_REPEAT"
printf '| D | requests per found entry: DatWatch / bare loop | per miss: DatWatch / bare loop | wall time, whole run, ms: DatWatch / bare loop | ratio | per entry, us: DatWatch / bare loop | ratio |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|\n'
details=""
for delay in 0 2; do
  ctl delay "$delay" >/dev/null
  counts "$S/inst" "$DW"
  dw_found=$per_found dw_miss=$per_miss dw_kinds=$run_kinds
  counts "$S/inst" "$FLOOR"
  fl_found=$per_found fl_miss=$per_miss fl_kinds=$run_kinds
  t_dw=$(wall "$S/inst" "$DW");    t_fl=$(wall "$S/inst" "$FLOOR")
  t_dw1=$(wall "$S/one" "$DW");    t_fl1=$(wall "$S/one" "$FLOOR")
  e_dw=$(per_entry "$t_dw" "$t_dw1"); e_fl=$(per_entry "$t_fl" "$t_fl1")
  printf '| %s ms | %s / %s | %s / %s | %s / %s | %s | %s / %s | %s |\n' "$delay" \
    "$dw_found" "$fl_found" "$dw_miss" "$fl_miss" "$(ms "$t_dw")" "$(ms "$t_fl")" \
    "$(ratio "$t_dw" "$t_fl")" "$e_dw" "$e_fl" "$(ratio "$e_dw" "$e_fl")"
  details+="- D = $delay ms, DatWatch: $dw_kinds"$'\n'"- D = $delay ms, bare loop: $fl_kinds"$'\n'
done
printf '\nRequests of the whole run by kind:\n\n%s' "$details"

# ------------------------------------------- the local run with a share mounted
# Side by side: three rounds, each without and then with the share, so that
# the load of the machine meets both alike; the median of the rounds.
fw=() fs=() mw=() ms_=()
for _ in 1 2 3; do
  fw+=("$($without "$S/local")");  fs+=("$(local_wall "$S/local")")
  mw+=("$($without "$S/localmiss")"); ms_+=("$(local_wall "$S/localmiss")")
done
t_local_without=$(median3 "${fw[@]}"); t_local_with=$(median3 "${fs[@]}")
t_miss_without=$(median3 "${mw[@]}"); t_miss_with=$(median3 "${ms_[@]}")
printf '\n199 entries on a local disk, wall time of the whole run (median of three rounds, each\n'
printf 'the median of %s runs in the pty), with no share mounted (%s) and while dw_slowfs\n' "$FUSE_REPEAT" "$without_note"
printf 'is mounted elsewhere, the two alternating:\n\n' 
printf '| entries | no share mounted, ms | a share mounted, ms | ratio |\n|---|---:|---:|---:|\n'
printf '| 199 found | %s | %s | %s |\n' "$(ms "$t_local_without")" "$(ms "$t_local_with")" \
  "$(ratio "$t_local_with" "$t_local_without")"
printf '| 199 misses | %s | %s | %s |\n' "$(ms "$t_miss_without")" "$(ms "$t_miss_with")" \
  "$(ratio "$t_miss_with" "$t_miss_without")"

# ---------------------------------------------- requests per entry by depth
# One found entry and one miss, at depth 1 (NODE1 below the mount) and 4
# (a/b/c/d/NODE1), against the bare loop and a reading of the directory.
printf '\nRequests per entry on the share by depth (D = 0), DatWatch against the bare loop; a\n'
printf 'reading of the directory once it is reached costs OPENDIR, READDIR, RELEASEDIR:\n\n'
printf '| entry below the mount | DatWatch | bare loop | DatWatch requests by kind |\n|---|---:|---:|---|\n'
ctl delay 0 >/dev/null
mkdir -p "$S/depth" "$S/data/a/b/c/NODE1" "$S/data/a/b/c/NODE2"
: >"$S/data/a/b/c/NODE1/PCBOARD.DAT"
printf 'k' >"$S/depth/stdin.bin"
# Depth 1 and 4: the node directory, and three directories above it.
for entry in NODE001 NODE010 a/b/c/NODE1 a/b/c/NODE2; do
  printf '%s/%s\\\r\n' "$S/mnt" "$entry" >"$S/depth/DATWATCH.LOC"
  rm -f "$S/depth/DATWATCH.ERR"
  ctl reset >/dev/null
  "$PTY" --cwd "$S/depth" --stdin "$S/depth/stdin.bin" -- "$DW" >/dev/null
  all=$(ctl counts)
  ctl reset >/dev/null
  (cd "$S/depth" && "$FLOOR") >/dev/null 2>&1 || true
  bare=$(ctl counts | trips)
  case "$entry" in NODE010|*NODE2) what="miss" ;; *) what="found" ;; esac
  printf '| %s (%s) | %s | %s | %s |\n' "$entry" "$what" "$(trips <<<"$all")" "$bare" "$(kinds <<<"$all")"
done

# ------------------------------------------------------------- a dead share
# The server stopped (SIGSTOP) before a headless run of the 199 entries at
# DATWATCH_TIMEOUT=1: wall time, and the processes left waiting on it.
ctl delay 0 >/dev/null
head -c 256 /dev/zero | tr '\0' k >"$S/inst/keys.bin"
rm -f "$S/inst/DATWATCH.ERR"
kill -STOP "$fs_pid"
start_ns=$(date +%s%N)
(cd "$S/inst" && DATWATCH_TIMEOUT=1 timeout 600 "$DW" <keys.bin >/dev/null 2>&1) || true
end_ns=$(date +%s%N)
sleep 0.5
left=0
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/cwd" 2>/dev/null)" = "$S/inst" ] && left=$((left + 1))
done
logged=$(grep -c 'Could Not Open' "$S/inst/DATWATCH.ERR" || true)
kill -CONT "$fs_pid"
ctl release >/dev/null
printf '\nA dead share: the server stopped, 199 entries, DATWATCH_TIMEOUT=1, headless:\n\n'
printf '| wall time, s | misses logged | processes left waiting |\n|---:|---:|---:|\n'
printf '| %s | %s | %s |\n' "$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')" \
  "$logged" "$left"
