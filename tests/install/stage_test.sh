#!/usr/bin/env bash
# Installs a build into a staging directory as a package build would
# (DESTDIR, prefix /usr), checks the files it installs, and runs the installed
# binary on a copy of the demo installation without a terminal.
#
# Usage: stage_test.sh BUILD_DIR STAGE_DIR DEMO_DIR
set -euo pipefail
build=$1 stage=$2 demo=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr

# Exactly the program and its manual page, nothing else.
expected=$'usr/bin/datwatch\nusr/share/man/man1/datwatch.1.gz'
actual=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[ -x "$stage/usr/bin/datwatch" ] || fail "usr/bin/datwatch is not executable"
gzip -t "$stage/usr/share/man/man1/datwatch.1.gz" || fail "the manual page is not a valid gzip file"
mode=$(stat -c %a "$stage/usr/share/man/man1/datwatch.1.gz")
[ "$mode" = 644 ] || fail "the manual page has mode $mode, not 644"

# A prefix other than /usr puts the same files below it.
other=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-prefix.XXXXXX")
trap 'rm -rf "$other" "${work:-}"' EXIT
cmake --install "$build" --prefix "$other/local" >/dev/null
[ -x "$other/local/bin/datwatch" ] || fail "--prefix: bin/datwatch missing"
[ -f "$other/local/share/man/man1/datwatch.1.gz" ] || fail "--prefix: share/man/man1/datwatch.1.gz missing"

# The installed binary on the demo, with no controlling terminal and one key
# byte on standard input for the one miss (NODE3).
work=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-staged-demo.XXXXXX")
cp -R "$demo/." "$work/"
status=0
(cd "$work" && printf 'x' | setsid -w "$stage/usr/bin/datwatch" >"$work/stdout" 2>"$work/stderr") || status=$?
[ "$status" -eq 0 ] || fail "the installed binary ended with status $status: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] || fail "the run wrote to standard output: $(cat "$work/stdout")"
[ ! -s "$work/stderr" ] || fail "the run wrote to standard error: $(cat "$work/stderr")"
log=$(od -An -c "$work/DATWATCH.ERR" | tr -s ' ')
want=$(printf 'Could Not Open NODE3\\PCBOARD.DAT - Line # 3 Of your DATWATCH.LOC file\r\n' | od -An -c | tr -s ' ')
[ "$log" = "$want" ] || fail "DATWATCH.ERR holds:"$'\n'"$log"$'\n'"expected:"$'\n'"$want"
echo "staged install: files, prefix and demo run as expected"
