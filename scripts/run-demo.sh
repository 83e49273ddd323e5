#!/usr/bin/env bash
# Builds datwatch and runs it on the bundled demo installation, in a copy of
# demo/ so that the error log it writes stays out of the source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages cmake g++ make pkg-config libncurses-dev
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDATWATCH_TESTS=OFF >/dev/null
cmake --build "$root/build" --target datwatch -j"$(nproc)" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-demo.XXXXXX")
cp -R "$root/demo/." "$work/"
cd "$work"
status=0
"$root/build/datwatch" || status=$?
echo
echo "datwatch ended with status $status in $work"
if [ -f DATWATCH.ERR ]; then
  echo "DATWATCH.ERR:"
  cat DATWATCH.ERR
fi
exit "$status"
