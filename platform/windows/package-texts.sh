#!/bin/sh
# The texts of the Windows package with Windows line ends (CR LF), from
# their sources in this folder (LF):
#   package-texts.sh README.txt OUT/README.txt datwatch.txt OUT/datwatch.txt
set -eu
while [ $# -ge 2 ]; do
  sed 's/\r$//; s/$/\r/' "$1" > "$2"
  shift 2
done
