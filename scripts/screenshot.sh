#!/usr/bin/env bash
# Regenerates the README pictures of the screen, doc/screen-miss.png (the
# miss handler waiting for its key) and doc/screen-end.png (the final screen),
# from a real run of datwatch on the bundled demo.
#
#   bash scripts/screenshot.sh [--out DIR] [--ansi DIR] [--demo DIR]
#                              [--datwatch BIN --capture BIN]
#
# Without --datwatch/--capture it installs what is missing (Debian packages),
# builds datwatch and the capture tool into build-shots/ and uses those; with
# them it builds and installs nothing (ansilove must be on PATH), which is how
# the pipeline's test runs it.
#
#   --out DIR       where the PNGs go (default doc/)
#   --ansi DIR      where the ANSI art files (code page 437) go
#                   (default build-shots/screens/)
#   --demo DIR      the installation to run on (default demo/; it is copied,
#                   never written)
#
# The PNGs are rendered by ansilove in its built-in 80 x 25 code page 437
# font with the 9th column (720 x 400 pixels) and iCE colours. They are
# replaced only when both pictures were made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-shots"

out="$root/doc"
ansi=""
demo="$root/demo"
datwatch=""
capture=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --ansi) ansi=$2; shift 2 ;;
    --demo) demo=$2; shift 2 ;;
    --datwatch) datwatch=$2; shift 2 ;;
    --capture) capture=$2; shift 2 ;;
    *) echo "screenshot.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if { [ -n "$datwatch" ] && [ -z "$capture" ]; } || { [ -z "$datwatch" ] && [ -n "$capture" ]; }; then
  echo "screenshot.sh: give both --datwatch and --capture, or neither" >&2
  exit 2
fi

if [ -z "$datwatch" ]; then
  source "$root/scripts/packages.sh"
  ensure_packages cmake g++ make pkg-config libncurses-dev libvterm-dev libgtest-dev libgmock-dev \
                  ansilove
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDATWATCH_TESTS=ON >/dev/null
  cmake --build "$build" --target datwatch screen_capture -j"$(nproc)" >/dev/null
  datwatch="$build/datwatch"
  capture="$build/tools/screenshot/screen_capture"
  [ -n "$ansi" ] || ansi="$build/screens"
fi
[ -n "$ansi" ] || ansi="$out"
if ! command -v ansilove >/dev/null; then
  echo "screenshot.sh: ansilove not found (Debian package ansilove)" >&2
  exit 1
fi

mkdir -p "$out" "$ansi"
"$capture" "$datwatch" "$demo" "$ansi/screen-miss.ans" "$ansi/screen-end.ans"

staging=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-shots.XXXXXX")
trap 'rm -rf "$staging"' EXIT
for shot in screen-miss screen-end; do
  ansilove -q -f 80x25 -b 9 -i -o "$staging/$shot.png" "$ansi/$shot.ans" >/dev/null
  if [ ! -s "$staging/$shot.png" ]; then
    echo "screenshot.sh: ansilove made no $shot.png" >&2
    exit 1
  fi
done
for shot in screen-miss screen-end; do
  mv -f "$staging/$shot.png" "$out/$shot.png"
done
echo "wrote $out/screen-miss.png and $out/screen-end.png (ANSI art in $ansi)"
