#!/bin/sh
# Makes a host's manual from the one source of both, doc/datwatch.1 (run by
# the build):
#
#   make-manual.sh posix   doc/datwatch.1 OUT.1     the manual page (roff)
#   make-manual.sh windows doc/datwatch.1 OUT.txt   the text manual of the
#                                                   ZIP: plain ASCII, 78
#                                                   columns, CR LF line ends
#
# Each keeps the source's text for its host only (host_manual.awk). The
# Windows text is formatted by groff (Debian package groff-base); any warning
# of groff fails the build.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 posix|windows SOURCE OUT" >&2; exit 2; }
host=$1 source=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp="$out.tmp"
trap 'rm -f "$tmp" "$tmp.in" "$tmp.txt" "$tmp.err"' EXIT
awk -v host="$host" -f "$here/host_manual.awk" "$source" > "$tmp"
case $host in
  posix)
    mv "$tmp" "$out" ;;
  windows)
    # Lines filled but not stretched to both margins, no bold, underline or
    # overstrike: the text is read in Notepad.
    { echo '.ad l'; cat "$tmp"; } > "$tmp.in"
    status=0
    groff -man -Tascii -ww -rLL=78n -rcR=1 -P-cbou "$tmp.in" >"$tmp.txt" 2>"$tmp.err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$tmp.err" ]; then
      cat "$tmp.err" >&2
      echo "make-manual.sh: groff failed (status $status) or warned on $source" >&2
      exit 1
    fi
    # Trailing blanks off, CR LF on.
    sed 's/[[:space:]]*$//; s/$/\r/' "$tmp.txt" > "$out" ;;
esac
