#!/usr/bin/env bash
# The ZIP package of the Windows build: cpack makes it, it holds exactly
# datwatch.exe, README.txt and datwatch.txt, and the unpacked datwatch.exe
# runs on the demo under Wine (no console: standard input answers the one
# miss). The two texts are written for Windows users: CR LF line ends,
# nothing of the POSIX build (the terminal device, cron, signals, the mount
# table, Debian packages, Markdown pictures), the exit codes in %ERRORLEVEL%
# and DATWATCH_TIMEOUT; what the program writes (its usage, version, log
# line and report line) stands as a line in the manual, with the exit codes
# the manual gives; the batch example of each text catches every failure.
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

manual="$work/unpacked/datwatch.txt"
readme="$work/unpacked/README.txt"
for text in "$manual" "$readme"; do
  name=$(basename "$text")
  [ -s "$text" ] || fail "$name is empty"
  # Every line ends with CR LF, the last one too.
  ! grep -q $'[^\r]$' "$text" || fail "$name has a line without CR LF: $(grep -n $'[^\r]$' "$text" | head -1)"
  ! grep -q '^$' "$text" || fail "$name has a bare LF"
  [ "$(tail -c 2 "$text" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$name does not end with CR LF"
  for posix in '/dev/tty' 'cron' 'SIGHUP' 'SIGTERM' 'mountinfo' 'Debian' 'apt ' 'sudo' 'dpkg' \
               '](' '```' 'no special meaning' 'terminfo'; do
    ! grep -qiF -- "$posix" "$text" || fail "$name speaks of '$posix': $(grep -niF -- "$posix" "$text" | head -1)"
  done
  grep -qF '%ERRORLEVEL%' "$text" || fail "$name does not give the exit codes in %ERRORLEVEL%"
  grep -qF 'DATWATCH_TIMEOUT' "$text" || fail "$name does not describe DATWATCH_TIMEOUT"
done
[ "$(head -1 "$readme")" = $'DatWatch 1.0.0 for Windows\r' ] || fail "README.txt is not the Windows README"
grep -q $'^EXIT CODES\r$' "$manual" || fail "datwatch.txt has no EXIT CODES section"

# The manual's lines without CRs and indentation, for whole-line matches.
sed 's/\r$//; s/^[[:space:]]*//' "$manual" > "$work/manual-lines"
manual_has_line() { grep -qxF -- "$1" "$work/manual-lines"; }
# The exit code the manual gives for a kind of run: the number in front of
# the description that begins with $1.
manual_code_for() {
  sed -n '/^EXIT CODES$/,/^FILES$/p' "$work/manual-lines" | tr '\n' ' ' |
    grep -oE -- "(^| )-?[0-9]+ +$1" | head -n 1 | grep -oE -- '^ ?-?[0-9]+' | tr -d ' '
}

run_exe() {  # dir, stdin, args...: status in $status, output in dir/stdout
  local dir=$1 input=$2
  shift 2
  status=0
  (cd "$dir" && "$wine_env" wine "$work/unpacked/datwatch.exe" "$@" <"$input" >"$dir/stdout" 2>"$dir/stderr") ||
    status=$?
}

cp -r "$demo" "$work/demo"
printf 'k' > "$work/keys"
run_exe "$work/demo" "$work/keys"
[ "$status" -eq 0 ] || fail "datwatch.exe exited with $status: $(cat "$work/demo/stderr")"
[ ! -s "$work/demo/stdout" ] || fail "datwatch.exe wrote to standard output: $(cat "$work/demo/stdout")"
expected=$'Could Not Open NODE3\\PCBOARD.DAT - Line # 3 Of your DATWATCH.LOC file\r'
[ "$(cat "$work/demo/DATWATCH.ERR")" = "$expected" ] ||
  fail "DATWATCH.ERR holds: $(cat -v "$work/demo/DATWATCH.ERR")"
manual_has_line "${expected%$'\r'}" || fail "the demo's log line is not a line of datwatch.txt"
[ "$(manual_code_for 'The run ended normally')" = "$status" ] || fail "datwatch.txt gives another code for a normal run"

mkdir "$work/empty"
run_exe "$work/empty" /dev/null
report=$(tr -d '\r' <"$work/empty/stdout" | grep -v '^$')
manual_has_line "$report" || fail "the report line '$report' is not a line of datwatch.txt"
[ "$(manual_code_for 'The run ended with the fatal report')" = "$status" ] ||
  fail "the fatal report exited with $status, not the code datwatch.txt gives"

run_exe "$work/empty" /dev/null '/?'
usage=$(head -1 "$work/empty/stdout" | tr -d '\r')
[ "$status" -eq 0 ] && [[ $usage == 'usage: datwatch '* ]] || fail "datwatch /? answered $status: $usage"
manual_has_line "$usage" || fail "the usage line '$usage' is not a line of datwatch.txt"
run_exe "$work/empty" /dev/null --version
manual_has_line "$(tr -d '\r' <"$work/empty/stdout")" || fail "the version line is not a line of datwatch.txt"
# The drive letters of the POSIX build's lists are the real drives here: a
# value that build refuses is not read.
rm -f "$work/demo/DATWATCH.ERR"
DATWATCH_DRIVE_C=pcb run_exe "$work/demo" "$work/keys"
[ "$status" -eq 0 ] || fail "datwatch.exe with DATWATCH_DRIVE_C=pcb exited with $status"
grep -qF 'DATWATCH_DRIVE_A to DATWATCH_DRIVE_Z' "$work/manual-lines" ||
  fail "datwatch.txt does not say what becomes of DATWATCH_DRIVE_A to DATWATCH_DRIVE_Z"
run_exe "$work/empty" /dev/null stray
[ "$(manual_code_for 'The command line was not accepted')" = "$status" ] ||
  fail "a refused command line exited with $status, not the code datwatch.txt gives"
# The batch example of each text catches every failure: its check of the
# exit code, run by cmd after a command that ended with each code the
# manual gives, echoes for every code but 0 (Ctrl-C's is negative).
for text in "$manual" "$readme"; do
  name=$(basename "$text")
  check=$(sed 's/\r$//; s/^[[:space:]]*//' "$text" | grep -m1 -E '^if .*echo ') ||
    fail "$name has no batch example that checks the exit code"
  for code in 0 1 2 -1073741510; do
    printf '@cmd /c exit %s\r\n@%s\r\n' "$code" "$check" > "$work/check.bat"
    # (cmd's own exit code is the example's, and does not matter here.)
    said=$(cd "$work" && { "$wine_env" wine cmd /c check.bat </dev/null 2>/dev/null || true; } |
             tr -d '\r')
    if [ "$code" = 0 ]; then
      [ -z "$said" ] || fail "$name's check '$check' fires for exit code 0"
    else
      [ -n "$said" ] || fail "$name's check '$check' misses exit code $code"
    fi
  done
done
echo "package_test: ok"
