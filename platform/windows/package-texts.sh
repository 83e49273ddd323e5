#!/bin/sh
# Makes the texts of the Windows ZIP package (run by the build,
# platform/windows/CMakeLists.txt) with Windows line ends (CR LF), from their
# sources in this folder (LF), written for Windows users:
#   package-texts.sh README.txt OUT/README.txt datwatch.txt OUT/datwatch.txt
set -eu
while [ $# -ge 2 ]; do
  sed 's/\r$//; s/$/\r/' "$1" > "$2"
  shift 2
done
