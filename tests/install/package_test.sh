#!/usr/bin/env bash
# Builds the Debian package from a build directory with CPack and checks it:
# its control fields, its files, that Depends names exactly the packages
# that hold the shared libraries the program needs, and that the program it
# unpacks runs on a copy of the demo installation.
#
# Usage: package_test.sh BUILD_DIR DEMO_DIR
set -euo pipefail
build=$1 demo=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/demo_run.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/datwatch-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
[ "$(basename "$deb")" = "datwatch_${version}_${arch}.deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = datwatch ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Files: the program and the manual page (directories aside).
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
[ "$files" = $'./usr/bin/datwatch\n./usr/share/man/man1/datwatch.1.gz' ] ||
  fail "package files:"$'\n'"$files"

root="$work/root"
dpkg-deb -x "$deb" "$root"
binary="$root/usr/bin/datwatch"
[ -x "$binary" ] || fail "usr/bin/datwatch is not executable in the package"

# Depends: the owners of every shared library the program loads directly,
# and nothing more.
owner_of() {
  local path=$1 candidate owner
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) || true
    if [ -n "$owner" ]; then echo "$owner"; return 0; fi
  done
  return 1
}
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entries"
owners=()
for soname in $needed; do
  # A library as "soname => path", the dynamic loader as its own path.
  path=$(ldd "$binary" | awk -v so="$soname" '
    $1 == so && $2 == "=>" { print $3; exit }
    substr($1, length($1) - length(so)) == "/" so { print $1; exit }')
  [ -n "$path" ] || fail "ldd does not resolve $soname"
  owner=$(owner_of "$path") || fail "no package owns $path ($soname)"
  owners+=("$owner")
done
want=$(printf '%s\n' "${owners[@]}" | LC_ALL=C sort -u)
got=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort -u)
[ "$want" = "$got" ] ||
  fail "Depends names:"$'\n'"$got"$'\n'"the libraries come from:"$'\n'"$want"
field Depends | tr ',' '\n' | grep -q '(>=' || fail "Depends carries no version: $(field Depends)"

# The unpacked program on the demo.
expect_demo_run "$binary" "$demo" "$work"
echo "package $(basename "$deb"): Depends: $(field Depends)"
