#!/bin/sh
# Makes the texts of the Windows ZIP package (run by the build,
# platform/windows/CMakeLists.txt), for Windows users, with Windows line ends
# (CR LF): README.txt from its source in this folder (LF), and the manual
# datwatch.txt from the manual's one source, doc/datwatch.1, with the text of
# the Windows build only:
#   package-texts.sh SOURCE_DIR README.txt OUT_DIR
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR README.txt OUT_DIR" >&2; exit 2; }
source_dir=$1 readme=$2 out=$3
sed 's/\r$//; s/$/\r/' "$readme" > "$out/README.txt"
sh "$source_dir/tools/manual/make-manual.sh" windows "$source_dir/doc/datwatch.1" "$out/datwatch.txt"
