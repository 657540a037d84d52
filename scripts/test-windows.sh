#!/usr/bin/env bash
# The Windows build and its tests under Wine:
#  1. cross-build the engine, zozededa.exe and comlist.exe with MinGW-w64
#     (static runtime) into build-win;
#  2. build the native simulated boot loader (lpcsim) into build-wintest and
#     the Wine test driver (tests/windows) into build-wintest/wine-driver;
#  3. boot a throwaway Wine prefix under build-win and run the driver, which
#     maps COM ports to pseudo-terminals in $WINEPREFIX/dosdevices.
# The prefix's wineserver is ended on the way out.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${ROZ_JOBS:-2}"

WINE="$(command -v wine64 || command -v wine || true)"
[ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
if [ -z "$WINE" ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "test-windows: wine or MinGW-w64 missing (run scripts/setup.sh)" >&2
  exit 1
fi

echo "--- MinGW-w64 build (build-win)"
cmake -S "$ROOT" -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j"$JOBS"

echo "--- native simulator and Wine test driver (build-wintest)"
cmake -S "$ROOT" -B build-wintest -G Ninja -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-wintest -j"$JOBS" --target lpcsim_main zozededa
cmake -S "$ROOT/tests/windows" -B build-wintest/wine-driver -G Ninja >/dev/null
cmake --build build-wintest/wine-driver -j"$JOBS"

export WINEPREFIX="$ROOT/build-win/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() { WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

echo "--- Wine prefix (wineboot)"
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true
# Ports Wine mapped to this machine's own serial devices are not ours.
rm -f "$WINEPREFIX"/dosdevices/com*

echo "--- Wine tests"
ROZ_WINE="$WINE" ROZ_WIN_BUILD="$ROOT/build-win" ROZ_LPCSIM="$ROOT/build-wintest/sim/lpcsim" \
ROZ_PTYHOLD="$ROOT/build-wintest/wine-driver/ptyhold" \
  build-wintest/wine-driver/wine_test "$@"
