#!/usr/bin/env bash
# Installs a build into a staging directory as a package build would
# (DESTDIR, prefix /usr), checks the files it installs, and runs the installed
# binary on a copy of the demo installation without a terminal.
#
# Usage: stage_test.sh BUILD_DIR STAGE_DIR DEMO_DIR
set -euo pipefail
build=$1 stage=$2 demo=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/demo_run.sh"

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

# The installed binary on the demo.
work=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-staged-demo.XXXXXX")
expect_demo_run "$stage/usr/bin/datwatch" "$demo" "$work"
echo "staged install: files, prefix and demo run as expected"
