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
#   4. runs the program with --help, with every option that the help lists,
#      and with two command lines that it must refuse, in a copy of the demo
#      (where a check would log a miss): each option stands in SYNOPSIS and
#      as an entry of OPTIONS, the usage line and the version line stand in
#      the page, the version is the one in the page's footer, the exit
#      statuses are those that EXIT STATUS gives, and no run checks anything.
#   5. runs it once more with DATWATCH_TIMEOUT=0 and with DATWATCH_DRIVE_C
#      set to a relative path: each message on standard error must stand in
#      the page, and each exit status be the page's;
# and the page holds nothing of the Windows build's manual (made from the
# same source).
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
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS 'THE LOCATION LIST' 'THE SCREEN' \
  'KEY WAITS' 'NODE DIRECTORIES ON A SHARE' 'THE ERROR LOG' 'FATAL REPORT' \
  SIGNALS ENVIRONMENT \
  'EXIT STATUS' FILES EXAMPLES 'SEE ALSO'; do
  grep -qxF -- "$heading" "$rendered" || missing+=("$heading")
done
[[ ${#missing[@]} -eq 0 ]] ||
  fail "section heading(s) missing from the formatted page: ${missing[*]}"

# Nothing of the Windows build's manual, which is made from the same source.
for windows in 'datwatch.exe' '%ERRORLEVEL%' 'EXIT CODES' 'DatWatch for Windows' 'cd /d' \
               '\\?\' 'Ctrl-Break' 'PowerShell'; do
  ! grep -qF -- "$windows" "$rendered" ||
    fail "the page speaks of the Windows build: $(grep -nF -- "$windows" "$rendered" | head -n 1)"
done

# --- 3. The page against the program. ---------------------------------------

# The formatted page with each line's indentation taken off, for whole-line
# comparisons.
page_lines=$work/page-lines.txt
sed 's/^[[:space:]]*//' "$rendered" >"$page_lines"

page_has_line() {
  grep -qxF -- "$1" "$page_lines"
}

# Runs the program in directory $1, standard input from $2, the further
# arguments as its arguments, the entries of run_env as further environment,
# standard output to $1/stdout.txt and standard error to $1/stderr.txt,
# without a controlling terminal. Sets run_status.
run_env=()
run_program() {
  (cd "$1" && timeout 60 setsid --wait env "${run_env[@]}" "$binary" "${@:3}" <"$2" >stdout.txt 2>stderr.txt)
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

# --- 4. The options against the program. -----------------------------------

# A section of the formatted page without its heading, indentation off.
page_section() {
  sed -n "/^$1\$/,/^[A-Z]/p" "$rendered" | sed '1d;$d' | sed 's/^[[:space:]]*//'
}
synopsis=$(page_section SYNOPSIS)
options_section=$(page_section OPTIONS)
exit_section=$(page_section 'EXIT STATUS' | tr -s ' \n' '  ')

# Runs the program with the given arguments in a fresh copy of the demo,
# standard input from /dev/null: a check would log the demo's miss. Sets
# run_status, run_out and run_err; fails when the run created DATWATCH.ERR.
options_run=$work/options
run_options() {
  rm -rf "$options_run"
  mkdir "$options_run" && cp -R "$demo/." "$options_run/" || fail "cannot copy the demo"
  rm -f "$options_run/DATWATCH.ERR"
  run_program "$options_run" /dev/null "$@"
  run_out=$(cat "$options_run/stdout.txt")
  run_err=$(cat "$options_run/stderr.txt")
  [[ ! -e $options_run/DATWATCH.ERR ]] ||
    fail "datwatch $* ran the check: it created DATWATCH.ERR"
}

run_options --help
[[ $run_status -eq 0 && -z $run_err ]] ||
  fail "datwatch --help exited with $run_status and wrote to standard error: $run_err"
usage_line=$(head -n 1 <<<"$run_out")
[[ $usage_line == 'usage: datwatch '* ]] ||
  fail "datwatch --help does not begin with a usage line: $usage_line"
page_has_line "$usage_line" || fail "the usage line is not a line of the page: '$usage_line'"

# The status that the page gives to --help and --version.
answer_status=$(grep -oE -- '--help and --version exit with status [0-9]+' <<<"$exit_section" |
  grep -oE '[0-9]+$')
[[ -n $answer_status ]] || fail "EXIT STATUS gives no status for --help and --version"

# Each entry of the help's option list ("  -h, --help   text"): its names
# as an entry of OPTIONS and in SYNOPSIS, and each name run alone exits with
# that status without checking anything.
entries=$(grep -oE '^ +-[^ ].*[^ ]  +' <<<"$run_out" | sed 's/^ *//; s/ *$//')
[[ -n $entries ]] || fail "datwatch --help lists no options: $run_out"
while IFS= read -r entry; do
  grep -qxF -- "$entry" <<<"$options_section" ||
    fail "the option entry '$entry' of --help is not an entry of OPTIONS"
  for name in ${entry//,/ }; do
    grep -qF -- "$name" <<<"$synopsis" || fail "SYNOPSIS does not show $name"
    run_options "$name"
    [[ $run_status -eq $answer_status ]] ||
      fail "datwatch $name exited with $run_status; the page says $answer_status"
  done
done <<<"$entries"
note "options of --help found in SYNOPSIS and OPTIONS: $(tr '\n' ' ' <<<"$entries")"

run_options --version
version_line=$run_out
page_has_line "$version_line" || fail "the --version line is not a line of the page: '$version_line'"
footer_version=$(grep -v '^[[:space:]]*$' "$rendered" | tail -n 1 | grep -oE 'DatWatch [0-9][0-9.]*' |
  sed 's/DatWatch //')
[[ $version_line == "datwatch $footer_version" ]] ||
  fail "datwatch --version prints '$version_line'; the page's footer gives version '$footer_version'"
note "version matches the page: $version_line"

refused_status=$(page_status_for 'The command line was not accepted')
[[ -n $refused_status ]] || fail "EXIT STATUS gives no status for 'The command line was not accepted'"
for args in --no-such-option stray-operand '--version --help'; do
  # shellcheck disable=SC2086  # the arguments are split on purpose
  run_options $args
  [[ $run_status -eq $refused_status ]] ||
    fail "datwatch $args exited with $run_status; the page says $refused_status"
  [[ -z $run_out ]] || fail "datwatch $args wrote to standard output: $run_out"
  [[ $(head -n 1 <<<"$run_err") == 'datwatch: '* ]] ||
    fail "datwatch $args does not name its error first on standard error: $run_err"
  [[ $(tail -n 1 <<<"$run_err") == "$usage_line" ]] ||
    fail "datwatch $args does not end with the usage line on standard error: $run_err"
done
note "refused command lines exit with $refused_status and show the usage line"

# --- 5. Settings that cannot be used. --------------------------------------

# On a copy of the demo, each refused before anything is written, with a
# message that stands in the page and the page's status.
for setting in DATWATCH_TIMEOUT=0 DATWATCH_DRIVE_C=pcb; do
  setting_run=$work/setting-${setting%%=*}
  mkdir "$setting_run" && cp -R "$demo/." "$setting_run/" || fail "cannot copy the demo"
  rm -f "$setting_run/DATWATCH.ERR"
  run_env=("$setting")
  run_program "$setting_run" "$work/one-byte"
  run_env=()
  refusal=$(cat "$setting_run/stderr.txt")
  [[ -n $refusal && $refusal != *$'\n'* ]] ||
    fail "$setting did not give exactly one line on standard error: $(cat -v "$setting_run/stderr.txt")"
  page_has_line "$refusal" || fail "the message for $setting is not a line of the page: '$refusal'"
  [[ ! -e $setting_run/DATWATCH.ERR && ! -s $setting_run/stdout.txt ]] ||
    fail "the run with $setting wrote its log or standard output"
  [[ $run_status -eq $refused_status ]] ||
    fail "the run with $setting exited with $run_status, not the page's status for a command line refused"
  note "$setting refused as the page says: $refusal (status $run_status)"
done
[[ $exit_section == *'or the value of DATWATCH_TIMEOUT or of a DATWATCH_DRIVE_ variable cannot be used'* ]] ||
  fail "EXIT STATUS does not say that status 2 is also for DATWATCH_TIMEOUT and DATWATCH_DRIVE_"

note "PASS"
