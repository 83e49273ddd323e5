#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), then runs
# every test: the libFuzzer targets for a bounded time, the whole suite under
# AddressSanitizer and UBSan, the Windows build (cross-built with mingw-w64)
# with its tests under Wine, and the whole suite in the ordinary build with
# warnings as errors, datwatch.exe end to end under Wine and DATWATCH.COM
# (the DOS build) in DOSBox included.
#
# Environment: FUZZ_SECONDS (per fuzz target, default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The build and the tests; clang for the fuzzers; strace for the stall test;
# man-db and groff-base for the manual page; file, binutils and dpkg-dev for
# the Debian package; g++-multilib for the DOS program (GCC's 16-bit mode)
# and dosbox to run it; ansilove for the screen pictures; tmux for the screen
# as a real terminal multiplexer shows it; mosh for the screen through a
# mosh session on the loopback address; fuse3 and libfuse3-dev for the
# tests on a slow or dead file server, and bindfs for one FUSE file system of
# the system's own whose server they stop; locales for a German locale made
# by a Windows test (code page 850 under Wine); fish, busybox (its ash), zsh and
# mksh for the run as a job of the shells users have; libbenchmark-dev for the
# benchmark tools, which the builds below make (but do not run) so that they
# cannot break unseen.
packages=(cmake g++ make pkg-config libncurses-dev libvterm-dev libgtest-dev libgmock-dev
          libbenchmark-dev
          strace clang libclang-rt-14-dev man-db groff-base file binutils dpkg-dev g++-multilib
          dosbox ansilove
          tmux mosh fuse3 libfuse3-dev bindfs locales fish busybox zsh mksh)
source "$root/scripts/packages.sh"
ensure_packages "${packages[@]}"
# The Windows build: the cross compiler, GoogleTest's sources to build with
# it, Wine to run what it makes (without the packages Wine only recommends),
# and script(1) for a console in a pseudo-terminal.
ensure_packages --no-install-recommends g++-mingw-w64-x86-64 googletest wine wine64 bsdutils

echo "== fuzzing"
bash "$root/scripts/fuzz.sh"
echo "== sanitizers"
bash "$root/scripts/sanitize.sh"

jobs=$(nproc)
echo "== windows"
cmake -S "$root" -B "$root/build-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DDATWATCH_WERROR=ON -DDATWATCH_BENCH=ON
cmake --build "$root/build-win" -j"$jobs"
ctest --test-dir "$root/build-win" --output-on-failure -j"$jobs"

echo "== dos"
# DATWATCH.COM and the DOS-side tools of its tests; the tests themselves run
# in DOSBox from the host build below.
(cd "$root" && cmake --preset dos -DDATWATCH_WERROR=ON)
cmake --build "$root/build-dos" -j"$jobs"

echo "== tests"
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDATWATCH_WERROR=ON \
  -DDATWATCH_BENCH=ON -DDATWATCH_WINDOWS_EXE="$root/build-win/datwatch.exe" \
  -DDATWATCH_DOS_DIR="$root/build-dos"
cmake --build "$root/build-test" -j"$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j"$jobs"
