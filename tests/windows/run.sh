#!/usr/bin/env bash
# Builds the Windows backend and its test program with the MinGW-w64 cross compiler, then runs
# the tests under Wine: headless, in a Wine prefix of their own that is removed afterwards.
# Usage: run.sh SOURCE_DIR BUILD_DIR. Exits 77 (skipped) when the cross tools are missing.
set -euo pipefail
src=$1
build=$2

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null 2>&1 && [ -x /usr/lib/wine/wine64 ] || missing+=(wine wine64)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "SKIP: the Windows backend tests need ${missing[*]} (scripts/setup installs them)"
  exit 77
fi

cmake -S "$src/tests/windows" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" -j4

prefix=$(mktemp -d "${TMPDIR:-/tmp}/larkspan-wine.XXXXXX")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No display is needed; without one Wine's own windows are not shown. The .NET and HTML
# engines are left out, whose installers would otherwise be offered at the first boot.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

start=$(date +%s%N)
timeout 300 wine wineboot --init >/dev/null 2>&1
echo "wineboot: $(( ($(date +%s%N) - start) / 1000000 )) ms"
# wineboot returns while the services it started (the network information driver among them)
# are still coming up, and the first program that needs them waits for them: under load longer
# than a test's limit for one tool. They are waited for here, once.
start=$(date +%s%N)
timeout 120 wine netstat -ano -n -p tcp >/dev/null 2>&1 </dev/null || echo "settling: netstat did not answer"
echo "services settled: $(( ($(date +%s%N) - start) / 1000000 )) ms"
cd "$build"
wine ./larkspan_windows_tests.exe </dev/null
