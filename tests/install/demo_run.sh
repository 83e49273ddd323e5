# Sourced by the install tests, which define fail MESSAGE.
#
# expect_demo_run BINARY DEMO_DIR WORK_DIR runs BINARY on a copy of the demo
# installation (in WORK_DIR/run) without a controlling terminal, with one key
# byte on standard input for its one miss (NODE3), and fails unless it ends
# with status 0, writes nothing to standard output or standard error, and
# leaves exactly NODE3's line in DATWATCH.ERR.
expect_demo_run() {
  local binary=$1 demo=$2 work=$3 status=0
  mkdir -p "$work/run"
  cp -R "$demo/." "$work/run/"
  (cd "$work/run" && printf 'x' | setsid -w "$binary" >"$work/stdout" 2>"$work/stderr") || status=$?
  [ "$status" -eq 0 ] || fail "$binary ended with status $status: $(cat "$work/stderr")"
  [ ! -s "$work/stdout" ] || fail "the run wrote to standard output: $(cat "$work/stdout")"
  [ ! -s "$work/stderr" ] || fail "the run wrote to standard error: $(cat "$work/stderr")"
  printf 'Could Not Open NODE3\\PCBOARD.DAT - Line # 3 Of your DATWATCH.LOC file\r\n' >"$work/want.err"
  [ -f "$work/run/DATWATCH.ERR" ] || fail "the run left no DATWATCH.ERR"
  cmp -s "$work/want.err" "$work/run/DATWATCH.ERR" ||
    fail "DATWATCH.ERR differs: $(od -c "$work/run/DATWATCH.ERR" | head)"
}
