#!/bin/sh
# Makes the README and manual-page texts of the Windows ZIP package (run by
# the build, platform/windows/CMakeLists.txt), with Windows line ends:
#   package-texts.sh README.md README.txt datwatch.1 datwatch.txt
# README.txt is the README as it is; datwatch.txt the manual page formatted
# as plain text (groff, no overstriking).
set -eu
sed 's/$/\r/' "$1" > "$2"
groff -man -Tutf8 -P-cbou "$3" | sed 's/$/\r/' > "$4"
