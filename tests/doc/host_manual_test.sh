#!/usr/bin/env bash
# The conditionals of the manual's one source, as tools/manual/host_manual.awk
# keeps one host's text: each form against what each host must get, and the
# uses it must refuse (the page would then depend on a register that the
# installed page does not set).
#
#   bash tests/doc/host_manual_test.sh
set -uo pipefail
awk_file=$(cd "$(dirname "$0")/../../tools/manual" && pwd)/host_manual.awk
failures=0
fail() { printf 'host_manual_test: FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

# Each case: its name, the source, what POSIX gets and what Windows gets,
# separated by " ## "; lines within them by "|".
cases=(
  'plain text ## .TH X 1|a line ## .TH X 1|a line ## .TH X 1|a line'
  'one line for Windows ## a|.if \n[windows] .B win|b ## a|b ## a|.B win|b'
  'one line for POSIX ## a|.if !\n[windows] posix|b ## a|posix|b ## a|b'
  'either line ## .ie \n[windows] code|.el status ## status ## code'
  'either block ## .ie \n[windows] \{\|w1|w2|.\}|.el \{\|p1|.\}|end ## p1|end ## w1|w2|end'
  'block for POSIX ## .if !\n[windows] \{\|.SH SIGNALS|p|.\}|x ## .SH SIGNALS|p|x ## x'
  'default and notes dropped ## .\"# a note|.if !r windows .nr windows 0|.\" kept ## .\" kept ## .\" kept'
)
lines() { tr '|' '\n' <<<"$1"; }
for row in "${cases[@]}"; do
  name=${row%% ## *} row=${row#* ## }
  source=$(lines "${row%% ## *}") row=${row#* ## }
  want_posix=$(lines "${row%% ## *}")
  want_windows=$(lines "${row#* ## }")
  got_posix=$(awk -v host=posix -f "$awk_file" <<<"$source" 2>&1)
  got_windows=$(awk -v host=windows -f "$awk_file" <<<"$source" 2>&1)
  [[ $got_posix == "$want_posix" ]] || fail "$name, POSIX: got '$got_posix', want '$want_posix'"
  [[ $got_windows == "$want_windows" ]] || fail "$name, Windows: got '$got_windows', want '$want_windows'"
done

# Uses that are refused, for both hosts.
refused=(
  'the register in running text|the value \n[windows] here'
  'a nested conditional|.if \n[windows] \{\|.if !\n[windows] x|.\}'
  'a block not closed|.if \n[windows] \{\|text'
  'an .el without its .ie|.el text'
  'an .el after another line|.ie \n[windows] a|b|.el c'
  'a negated .ie|.ie !\n[windows] a|.el b'
  'a conditional without its line|.if \n[windows]'
)
for row in "${refused[@]}"; do
  name=${row%%|*}
  source=$(tr '|' '\n' <<<"${row#*|}")
  for host in posix windows; do
    if awk -v host="$host" -f "$awk_file" <<<"$source" >/dev/null 2>&1; then
      fail "$name was accepted ($host)"
    fi
  done
done
if awk -v host=dos -f "$awk_file" </dev/null >/dev/null 2>&1; then fail "an unknown host was accepted"; fi

[[ $failures -eq 0 ]] || exit 1
echo "host_manual_test: PASS"
