#!/usr/bin/env bash
# Builds datwatch (build/datwatch) and runs it on the bundled demo
# installation, in a temporary copy of demo/ so that the error log it writes
# stays out of the source tree; the copy is removed however the run ends.
#
# After the run the frame stays in view: on an 80 x 25 terminal the cursor is
# on row 24, below the boxes, and this script writes one line there, short
# enough not to scroll the frame, so that the shell's prompt comes on row 25.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages cmake g++ make pkg-config libncurses-dev
# A new build tree without the tests (their packages are not needed here); a
# tree that is there keeps its settings, the tests of a developer's too.
if [ -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" >/dev/null
else
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDATWATCH_TESTS=OFF >/dev/null
fi
cmake --build "$root/build" --target datwatch -j"$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A signal ends the script through its exit, so that the copy goes too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cp -R "$root/demo/." "$work/"
cd "$work"
status=0
"$root/build/datwatch" || status=$?
cd "$root"
lines=0
[ ! -f "$work/DATWATCH.ERR" ] || lines=$(grep -c '' "$work/DATWATCH.ERR")
# One line of fewer than 80 columns.
echo "datwatch ended with status $status; it logged $lines miss(es) to DATWATCH.ERR"
exit "$status"
