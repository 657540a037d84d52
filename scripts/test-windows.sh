#!/usr/bin/env bash
# The Windows build and its tests under Wine:
#  1. cross-build FLTK (once), roz4400.exe, zozededa.exe and comlist.exe
#     with MinGW-w64 into build-win (scripts/build-windows.sh);
#  2. build the native simulated boot loader (lpcsim) into build-wintest and
#     the Wine test drivers (tests/windows) into build-wintest/wine-driver;
#  3. boot a throwaway Wine prefix under build-win and run the console and
#     port discovery tests (wine_test), which map COM ports to
#     pseudo-terminals in $WINEPREFIX/dosdevices;
#  4. make the release folder (scripts/windows-release.sh) and run the
#     window tests (wine_window_test) on an X display of their own.
# Arguments go to both test drivers (e.g. --gtest_filter=...).
# Exit status: 0 all passed, 77 when everything ran passed but the window
# could not be built (no FLTK source: reported as skipped), 1 otherwise.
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

window=1
rc=0
ROZ_JOBS="$JOBS" bash scripts/build-windows.sh build-win || rc=$?
if [ "$rc" -eq 77 ]; then
  window=0
elif [ "$rc" -ne 0 ]; then
  exit "$rc"
fi

echo "--- native simulator and Wine test drivers (build-wintest)"
cmake -S "$ROOT" -B build-wintest -G Ninja -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-wintest -j"$JOBS" --target lpcsim_main zozededa
cmake -S "$ROOT/tests/windows" -B build-wintest/wine-driver -G Ninja >/dev/null
cmake --build build-wintest/wine-driver -j"$JOBS"

export WINEPREFIX="$ROOT/build-win/wineprefix"
# File names in other scripts cross between Linux and Wine as UTF-8.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() { WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

echo "--- Wine prefix (wineboot)"
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true
# Ports Wine mapped to this machine's own serial devices are not ours.
rm -f "$WINEPREFIX"/dosdevices/com*

export ROZ_WINE="$WINE" ROZ_WIN_BUILD="$ROOT/build-win" ROZ_LPCSIM="$ROOT/build-wintest/sim/lpcsim" \
  ROZ_PTYHOLD="$ROOT/build-wintest/wine-driver/ptyhold"

echo "--- Wine tests: console program and port discovery"
status=0
build-wintest/wine-driver/wine_test "$@" || status=1

if [ "$window" -eq 1 ]; then
  echo "--- Windows release folder"
  bash scripts/windows-release.sh build-win || status=1
  echo "--- Wine tests: the window (Xvfb)"
  # A Wine session of their own, whose desktop is on their X display: the
  # console tests' session (its desktop without a display) is ended first.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  ROZ_RELEASE_DIR="$ROOT/build-win/release/roz4400-1.97-win64" \
  ROZ_GUI_OUTPUT="$ROOT/build/gui-output" \
    bash tests/gui/run-under-xvfb.sh build-wintest/wine-driver/wine_window_test "$@" || status=1
else
  echo "--- Wine tests: the window SKIPPED (roz4400.exe not built: no FLTK source)"
fi

if [ "$status" -ne 0 ]; then
  exit 1
fi
[ "$window" -eq 1 ] || exit 77
