#!/usr/bin/env bash
# Checks the manual page datwatch(1) and ties it to the program it documents.
#
#   bash tests/doc/man_page_test.sh <man-page-file> <datwatch-binary> <demo-dir>
#
# The page may be gzipped. The test
#   1. formats the page with man (warnings on) and parses its NAME with
#      lexgrog: no warning, no error;
#   2. looks for every section heading the page is meant to have;
#   3. runs the program twice, without a controlling terminal: on a copy of
#      the demo with one byte of standard input (one miss), and in an empty
#      directory (no DATWATCH.LOC, the fatal report on standard output). The
#      log line and the report line that the program wrote must each stand
#      verbatim as one line in the formatted page, and the exit status of each
#      run must be the one that the page's EXIT STATUS section gives;
#   4. runs it once more with DATWATCH_TIMEOUT=0: its message on standard
#      error must stand in the page, and its exit status be the page's.
# Exits 0 when all checks pass; otherwise prints what failed and exits 1.
# Needs the Debian packages man-db and groff-base (and util-linux, coreutils).

set -u

fail() {
  printf 'man_page_test: FAIL: %s\n' "$*" >&2
  exit 1
}

note() { printf 'man_page_test: %s\n' "$*"; }

if [[ $# -ne 3 ]]; then
  printf 'usage: %s <man-page-file> <datwatch-binary> <demo-dir>\n' "$0" >&2
  exit 2
fi

page=$1
binary=$2
demo=$3

[[ -f $page && -r $page ]] || fail "manual page '$page' is not a readable file"
[[ -f $binary && -x $binary ]] || fail "program '$binary' is not an executable file"
[[ -f $demo/DATWATCH.LOC ]] || fail "demo directory '$demo' has no DATWATCH.LOC"

for tool in man lexgrog setsid timeout; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "'$tool' not found (install the Debian packages man-db and groff-base)"
done

# Absolute paths: the runs below change directory.
page=$(cd "$(dirname "$page")" && pwd)/$(basename "$page")
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
demo=$(cd "$demo" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/man_page_test.XXXXXX") ||
  fail "cannot make a temporary directory"
trap 'rm -rf "$work"' EXIT

# --- 1. The page formats without warnings, and lexgrog reads its NAME. ------

rendered=$work/page.txt
# Output to a file, not a terminal: no pager, no formatting escapes. User
# settings of man are left out so that they cannot change the result.
env -u MANOPT -u MANROFFOPT -u MAN_KEEP_FORMATTING -u MANPAGER -u PAGER \
  LC_ALL=C.UTF-8 MANWIDTH=80 \
  man --warnings -l "$page" >"$rendered" 2>"$work/man.stderr" </dev/null
status=$?
if [[ $status -ne 0 || -s $work/man.stderr ]]; then
  cat "$work/man.stderr" >&2
  fail "man --warnings -l '$page' exited with $status and/or wrote the above to stderr"
fi
[[ -s $rendered ]] || fail "man produced no output for '$page'"
if LC_ALL=C grep -q $'[\b\e]' "$rendered"; then
  fail "formatted page still holds backspace or escape formatting"
fi

lexgrog_out=$(LC_ALL=C.UTF-8 lexgrog "$page" 2>&1)
status=$?
[[ $status -eq 0 ]] || fail "lexgrog could not parse the NAME section: $lexgrog_out"
[[ $lexgrog_out == *': "datwatch - '?* ]] ||
  fail "lexgrog did not find 'datwatch - <description>' in NAME: $lexgrog_out"
note "formatted without warnings; lexgrog: ${lexgrog_out#*: }"

# --- 2. Section headings. ---------------------------------------------------

missing=()
for heading in NAME SYNOPSIS DESCRIPTION 'THE LOCATION LIST' 'THE SCREEN' \
  'KEY WAITS' 'NODE DIRECTORIES ON A SHARE' 'THE ERROR LOG' 'FATAL REPORT' \
  SIGNALS ENVIRONMENT \
  'EXIT STATUS' FILES EXAMPLES 'SEE ALSO'; do
  grep -qxF -- "$heading" "$rendered" || missing+=("$heading")
done
[[ ${#missing[@]} -eq 0 ]] ||
  fail "section heading(s) missing from the formatted page: ${missing[*]}"

# --- 3. The page against the program. ---------------------------------------

# The formatted page with each line's indentation taken off, for whole-line
# comparisons.
page_lines=$work/page-lines.txt
sed 's/^[[:space:]]*//' "$rendered" >"$page_lines"

page_has_line() {
  grep -qxF -- "$1" "$page_lines"
}

# Runs the program in directory $1, standard input from $2, standard output
# to $1/stdout.txt, without a controlling terminal; further arguments are
# environment entries. Sets run_status.
run_program() {
  local dir=$1 input=$2
  shift 2
  (cd "$dir" && timeout 60 setsid --wait env "$@" "$binary" <"$input" >stdout.txt 2>stderr.txt)
  run_status=$?
  [[ $run_status -ne 124 ]] || fail "the program did not end within 60 s in $1"
}

# The status that the EXIT STATUS section gives for a kind of run: the
# number in front of the description that begins with $1.
page_status_for() {
  sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$rendered" | sed '1d;$d' | tr -s ' \n' '  ' |
    grep -oE "(^| )[0-9]+ +$1" | head -n 1 | grep -oE '^ ?[0-9]+' | tr -d ' '
}

# Run 1: a copy of the demo, one byte of standard input. Every line that it
# writes to DATWATCH.ERR must stand in the page.
demo_run=$work/demo
mkdir "$demo_run" && cp -R "$demo/." "$demo_run/" || fail "cannot copy the demo"
rm -f "$demo_run/DATWATCH.ERR"
printf 'x' >"$work/one-byte"
run_program "$demo_run" "$work/one-byte"
demo_status=$run_status
[[ -s $demo_run/DATWATCH.ERR ]] ||
  fail "the demo run wrote no DATWATCH.ERR (status $demo_status); it should miss at least one entry"
[[ ! -s $demo_run/stdout.txt ]] ||
  fail "the demo run wrote to standard output: $(cat -v "$demo_run/stdout.txt")"
log_lines=0
while IFS= read -r line || [[ -n $line ]]; do
  [[ $line == *$'\r' ]] || fail "log line does not end with CR LF: $(printf '%s' "$line" | cat -v)"
  line=${line%$'\r'}
  log_lines=$((log_lines + 1))
  page_has_line "$line" ||
    fail "the log line the program wrote is not a line of the page: '$line'"
done <"$demo_run/DATWATCH.ERR"
note "log line(s) of the demo run found in the page: $log_lines"

# Run 2: an empty directory, so no DATWATCH.LOC. Standard output gets CR LF,
# the report line and CR LF; the report line must stand in the page.
empty_run=$work/empty
mkdir "$empty_run" || fail "cannot make $empty_run"
run_program "$empty_run" /dev/null
report_status=$run_status
report_line=$(tr -d '\r' <"$empty_run/stdout.txt" | grep -v '^$')
[[ -n $report_line && $report_line != *$'\n'* ]] ||
  fail "the run without DATWATCH.LOC did not print exactly one report line: $(cat -v "$empty_run/stdout.txt")"
[[ $(cat -v "$empty_run/stdout.txt") == "^M"$'\n'"$report_line^M" ]] ||
  fail "the report is not CR LF, the line, CR LF on standard output: $(cat -v "$empty_run/stdout.txt")"
page_has_line "$report_line" ||
  fail "the report line the program printed is not a line of the page: '$report_line'"
[[ ! -e $empty_run/DATWATCH.ERR ]] ||
  fail "the run without DATWATCH.LOC created DATWATCH.ERR"
note "report line found in the page: $report_line"

# The exit statuses that the page gives for the two kinds of run.
normal_status=$(page_status_for 'The run ended normally, with or without misses')
fatal_status=$(page_status_for 'The run ended with the fatal report')
[[ -n $normal_status ]] ||
  fail "EXIT STATUS gives no status for 'The run ended normally, with or without misses'"
[[ -n $fatal_status ]] ||
  fail "EXIT STATUS gives no status for 'The run ended with the fatal report'"
[[ $demo_status -eq $normal_status ]] ||
  fail "the demo run (with a miss) exited with $demo_status; the page says $normal_status"
[[ $report_status -eq $fatal_status ]] ||
  fail "the run with the fatal report exited with $report_status; the page says $fatal_status"
note "exit statuses match the page: normal $normal_status, fatal report $fatal_status"

# Run 3: a time-out that cannot be used, on a copy of the demo: refused before
# anything is written, with a message that stands in the page.
refused_run=$work/refused
mkdir "$refused_run" && cp -R "$demo/." "$refused_run/" || fail "cannot copy the demo"
rm -f "$refused_run/DATWATCH.ERR"
run_program "$refused_run" "$work/one-byte" DATWATCH_TIMEOUT=0
refused_status=$run_status
refusal=$(cat "$refused_run/stderr.txt")
[[ -n $refusal && $refusal != *$'\n'* ]] ||
  fail "DATWATCH_TIMEOUT=0 did not give exactly one line on standard error: $(cat -v "$refused_run/stderr.txt")"
page_has_line "$refusal" ||
  fail "the message for DATWATCH_TIMEOUT=0 is not a line of the page: '$refusal'"
[[ ! -e $refused_run/DATWATCH.ERR && ! -s $refused_run/stdout.txt ]] ||
  fail "the run with DATWATCH_TIMEOUT=0 wrote its log or standard output"
refused_page_status=$(page_status_for 'The run did not start: the value of DATWATCH_TIMEOUT')
[[ -n $refused_page_status && $refused_status -eq $refused_page_status ]] ||
  fail "the run with DATWATCH_TIMEOUT=0 exited with $refused_status; the page says '$refused_page_status'"
note "DATWATCH_TIMEOUT=0 refused as the page says: $refusal (status $refused_status)"

note "PASS"
