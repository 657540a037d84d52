#!/usr/bin/env bash
# wine-window-vs-console.sh [--kib N]
#
# Does the Windows window slow the transfer down under Wine? The 512 KiB
# update to the simulated LPC1768 at 115200 baud with flash timing, through
# zozededa.exe and through roz4400.exe ("Start Update" clicked), both under
# Wine on COM3 of the benchmark's Wine prefix, on an X display of its own
# (Xvfb). Brings the Windows programs (scripts/build-windows.sh, FLTK built
# once) and bench/wine_window_bench up to date first.
# Prints the runs' figures and the summary lines
#   wine-console-lpc1768-512k-115200 ratio=... wall=... bound=... load=... status=...
#   wine-window-lpc1768-512k-115200 ratio=... window/console=... wall=... ... status=...
# (see bench/wine_window_bench.cpp). Reports only; fails when an update fails
# or a build does. About two and a half minutes.
#
#   bash bench/wine-window-vs-console.sh
#   BENCH_BUILD=dir bash bench/wine-window-vs-console.sh --kib 128
# --help: the comment above, nothing run.
case " $* " in *" --help "* | *" -h "*) sed -n '2,/^# --help:/p' "$0" | sed '$d' | sed -e 's/^# \{0,1\}//'; exit 0 ;; esac
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"
JOBS="${ROZ_JOBS:-2}"

WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine || true)"
for tool in "$WINE" x86_64-w64-mingw32-g++ Xvfb xdotool xclip; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    echo "wine-window-vs-console: ${tool:-wine} missing (scripts/setup.sh installs it); skipped"
    exit 0
  fi
done

# The Windows programs, brought up to date (FLTK is built once).
log="$(mktemp /tmp/roz-build-windows.XXXXXX)"
rc=0
ROZ_JOBS="$JOBS" bash scripts/build-windows.sh build-win >"$log" 2>&1 || rc=$?
if [ "$rc" -eq 77 ]; then
  rm -f "$log"
  echo "wine-window-vs-console: roz4400.exe not built (no FLTK source); skipped"
  exit 0
elif [ "$rc" -ne 0 ]; then
  tail -30 "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"
if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target wine_window_bench >/dev/null

export WINEPREFIX="$ROOT/build-win/wineprefix-bench"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
rm -f "$WINEPREFIX"/dosdevices/com*
wineserver -k 2>/dev/null || true  # a server left from another display

# On the Xvfb display from the first Wine program on: the prefix's desktop
# comes up with the first program and stays on the display that program had.
# One wineserver for both runs, with the prefix's services up (a first
# program started and ended), as on a desktop: neither run pays their start.
export WINE ROOT BUILD
bash tests/gui/run-under-xvfb.sh bash -c '
  wineserver -p >/dev/null 2>&1 || true
  "$WINE" "$ROOT/build-win/console/zozededa.exe" >/dev/null 2>&1 || true
  exec "$BUILD/bench/wine_window_bench" --wine "$WINE" --roz4400 "$ROOT/build-win/app/roz4400.exe" \
    --zozededa "$ROOT/build-win/console/zozededa.exe" "$@"' wine-window-vs-console "$@"
