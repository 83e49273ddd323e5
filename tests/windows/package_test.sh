#!/usr/bin/env bash
# The ZIP package of the Windows build: cpack makes it, it holds exactly
# datwatch.exe, README.txt and datwatch.txt (the manual as plain text, with
# Windows line ends), and the unpacked datwatch.exe runs on the demo under
# Wine (no console: standard input answers the one miss).
#
#   bash tests/windows/package_test.sh BUILD_DIR DEMO_DIR WINE_ENV
set -euo pipefail
build=$1 demo=$2 wine_env=$3

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/datwatch-zip-XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G ZIP -B "$work/out" >/dev/null) || fail "cpack -G ZIP failed"
zip="$work/out/datwatch-1.0.0-win64.zip"
[ -f "$zip" ] || fail "no $zip"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack the package"
listing=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
[ "$listing" = "./README.txt ./datwatch.exe ./datwatch.txt " ] || fail "package holds: $listing"

grep -q '^DATWATCH(1)' "$work/unpacked/datwatch.txt" || fail "datwatch.txt is not the manual"
grep -q $'^EXIT STATUS\r$' "$work/unpacked/datwatch.txt" || fail "datwatch.txt has no EXIT STATUS line with CR LF"
[ "$(head -1 "$work/unpacked/README.txt")" = $'# DatWatch\r' ] || fail "README.txt is not the README with CR LF"

cp -r "$demo" "$work/demo"
printf 'k' > "$work/keys"
status=0
(cd "$work/demo" && "$wine_env" wine "$work/unpacked/datwatch.exe" <"$work/keys" >"$work/stdout" 2>"$work/stderr") ||
  status=$?
[ "$status" -eq 0 ] || fail "datwatch.exe exited with $status: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] || fail "datwatch.exe wrote to standard output: $(cat "$work/stdout")"
expected=$'Could Not Open NODE3\\PCBOARD.DAT - Line # 3 Of your DATWATCH.LOC file\r'
[ "$(cat "$work/demo/DATWATCH.ERR")" = "$expected" ] ||
  fail "DATWATCH.ERR holds: $(cat -v "$work/demo/DATWATCH.ERR")"
echo "package_test: ok"
