#!/usr/bin/env bash
# Ties the facts that both manuals give (the list's limits, the report's
# messages, the exit codes) to the program they document.
#
#   bash tests/doc/manual_facts_test.sh MANUAL EXIT_HEADING PROGRAM...
#
# MANUAL is a formatted manual: the text manual of the Windows package (CR LF)
# or the manual page (datwatch.1 or datwatch.1.gz, formatted here with man).
# EXIT_HEADING is its section of exit codes ("EXIT STATUS", "EXIT CODES").
# PROGRAM... runs the program (wine and datwatch.exe, for instance); it is
# run without a controlling terminal, standard input from /dev/null, in a
# fresh directory per case:
#   - lists of as many lines and of lines as long as the manual allows end
#     normally; one line more, or one byte more, ends with the fatal report,
#     whose message is one of the manual's report messages and whose entry
#     names that limit;
#   - each other cause of a report in the table below gives a message that
#     the manual lists;
#   - every exit status is the one that the manual gives for that kind of run.
# Needs man-db (for a manual page), util-linux and coreutils.
set -uo pipefail

fail() { printf 'manual_facts_test: FAIL: %s\n' "$*" >&2; exit 1; }
note() { printf 'manual_facts_test: %s\n' "$*"; }

[[ $# -ge 3 ]] || { echo "usage: $0 MANUAL EXIT_HEADING PROGRAM..." >&2; exit 2; }
manual=$1 exit_heading=$2
shift 2
program=("$@")
# The runs change directory: a program named by a path is named absolutely.
if [[ ${program[0]} == */* ]]; then
  program[0]=$(cd "$(dirname "${program[0]}")" && pwd)/$(basename "${program[0]}")
fi
[[ -f $manual ]] || fail "no manual '$manual'"

work=$(mktemp -d "${TMPDIR:-/tmp}/manual_facts_test.XXXXXX") || fail "cannot make a temporary directory"
trap 'rm -rf "$work"' EXIT

# The manual as text, without CRs.
text=$work/manual.txt
case $manual in
  *.1 | *.1.gz)
    env -u MANOPT -u MANROFFOPT -u MANPAGER -u PAGER LC_ALL=C.UTF-8 MANWIDTH=80 \
      man -l "$manual" 2>/dev/null </dev/null | tr -d '\r' >"$text" ;;
  *) tr -d '\r' <"$manual" >"$text" ;;
esac
[[ -s $text ]] || fail "the manual '$manual' formats to nothing"
flat=$(tr -s ' \n' '  ' <"$text")

# A section's text, headings being lines that begin with a capital.
section() { sed -n "/^$1\$/,/^[A-Z][A-Z ]*$/p" "$text" | sed '1d;$d'; }
# The code that the exit section gives for a kind of run: the number in
# front of the description that begins with $1.
code_for() {
  section "$exit_heading" | sed 's/^[[:space:]]*//' | tr -s ' \n' '  ' |
    grep -oE -- "(^| )-?[0-9]+ +$1" | head -n 1 | grep -oE -- '^ ?-?[0-9]+' | tr -d ' '
}
# The entry of a report message in FATAL REPORT: the lines below its name,
# up to the next name (a line at the section's own indentation).
message_entry() {
  section 'FATAL REPORT' | awk -v name="$1" '
    { indent = match($0, /[^ ]/) - 1 }
    found && indent <= 7 && NF { exit }
    found { print }
    indent == 7 && substr($0, 8) == name { found = 1 }' | tr -s ' \n' '  '
}

limits=$(grep -oE 'holds at most [0-9]+ lines, each at most [0-9]+ bytes' <<<"$flat" | head -n 1)
[[ -n $limits ]] || fail "the manual gives no limits in the form 'holds at most N lines, each at most M bytes'"
max_lines=$(awk '{print $4}' <<<"$limits")
max_bytes=$(awk '{print $9}' <<<"$limits")
normal=$(code_for 'The run ended normally')
fatal=$(code_for 'The run ended with the fatal report')
refused=$(code_for 'The command line was not accepted')
[[ -n $normal && -n $fatal && -n $refused ]] ||
  fail "$exit_heading lacks a code: normal '$normal', fatal report '$fatal', refused '$refused'"
note "the manual: at most $max_lines lines of $max_bytes bytes; exit codes $normal, $fatal, $refused"

# Runs the program in a fresh directory made by the setup function $1, with
# further arguments $2...; sets status, report (the report's message, empty
# without one) and err (its standard error).
case_number=0
run_case() {
  local setup=$1
  shift
  case_number=$((case_number + 1))
  dir=$work/case$case_number
  mkdir "$dir" && (cd "$dir" && "$setup") || fail "cannot set up $setup"
  (cd "$dir" && timeout 120 setsid --wait "${program[@]}" "$@" </dev/null >"$dir/stdout" 2>"$dir/stderr")
  status=$?
  [[ $status -ne 124 ]] || fail "$setup: the program did not end within 120 s"
  report=$(tr -d '\r' <"$dir/stdout" | grep -v '^$' |
    sed -n 's/ in line No line number in module WATCHER  at address [0-9A-F]\{4\}:[0-9A-F]\{4\}$//p')
  err=$(tr -d '\r' <"$dir/stderr")
}

# The list's fixtures. An empty entry checks PCBOARD.DAT in the directory
# itself, so each of these lists is found whole; a line of blanks is an empty
# entry of that length.
empty_lines() { touch PCBOARD.DAT; head -c "$1" /dev/zero | tr '\0' '\n' >DATWATCH.LOC; }
lines_at_limit() { empty_lines "$max_lines"; }
lines_over_limit() { empty_lines $((max_lines + 1)); }
blank_line() { touch PCBOARD.DAT; head -c "$1" /dev/zero | tr '\0' ' ' >DATWATCH.LOC; }
bytes_at_limit() { blank_line "$max_bytes"; }
bytes_over_limit() { blank_line $((max_bytes + 1)); }
no_list() { :; }
empty_list() { : >DATWATCH.LOC; }
list_is_a_directory() { mkdir DATWATCH.LOC; }
log_is_a_directory() { printf 'GONE\\\r\n' >DATWATCH.LOC; mkdir DATWATCH.ERR; }

# At the limits: a normal end, nothing reported.
for setup in lines_at_limit bytes_at_limit; do
  run_case "$setup"
  [[ $status -eq $normal && -z $report ]] ||
    fail "$setup: exit $status (the manual: $normal for a normal run), report '$report'"
done

# One over: the report, with a message whose entry names the limit.
for row in "lines_over_limit|more than $max_lines lines" "bytes_over_limit|longer than $max_bytes bytes"; do
  setup=${row%%|*} phrase=${row#*|}
  run_case "$setup"
  [[ $status -eq $fatal && -n $report ]] ||
    fail "$setup: exit $status (the manual: $fatal for the fatal report), report '$report'"
  entry=$(message_entry "$report")
  [[ -n $entry ]] || fail "$setup: the report's message '$report' is not among the manual's messages"
  [[ $entry == *"$phrase"* ]] || fail "$setup: the manual's entry for '$report' does not say '$phrase': $entry"
  note "$setup: '$report', which the manual gives for $phrase"
done

# Other causes: each message is one that the manual explains.
for setup in no_list empty_list list_is_a_directory log_is_a_directory; do
  run_case "$setup"
  [[ $status -eq $fatal && -n $report ]] ||
    fail "$setup: exit $status (the manual: $fatal for the fatal report), report '$report'"
  [[ -n $(message_entry "$report") ]] ||
    fail "$setup: the report's message '$report' is not among the manual's messages"
  note "$setup: '$report', listed in the manual"
done

# Refused before anything is checked.
run_case lines_at_limit --no-such-option
[[ $status -eq $refused ]] || fail "an unknown option: exit $status (the manual: $refused)"
program=(env DATWATCH_TIMEOUT=0 "${program[@]}")
run_case lines_at_limit
[[ $status -eq $refused && $err == *DATWATCH_TIMEOUT* ]] ||
  fail "DATWATCH_TIMEOUT=0: exit $status (the manual: $refused), standard error '$err'"
note "PASS"
