#!/usr/bin/env bash
# Builds and runs every benchmark in one go: each bench/*_bench program, then
# the window and Wine comparisons where their scripts exist. Ends with every
# summary line ("NAME ratio=... cpu=... rss=...") gathered in one block.
# Reports only: a slow machine misses targets but does not fail the script;
# it fails when a benchmark itself fails (a broken update, a build error).
#
#   bash scripts/bench.sh            # all of it (a few minutes)
#   BENCH_BUILD=dir bash scripts/bench.sh
# --help: the comment above, nothing run.
case " $* " in *" --help "* | *" -h "*) sed -n '2,/^# --help:/p' "$0" | sed '$d' | sed -e 's/^# \{0,1\}//'; exit 0 ;; esac
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"

OUT="$(mktemp -d /tmp/roz-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT

bash scripts/setup.sh || exit 1

echo "=== build ($BUILD, RelWithDebInfo)"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT/configure.log" 2>&1; then
  echo "configure failed; retrying without the window"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROZ_BUILD_APP=OFF \
    >"$OUT/configure.log" 2>&1 || { cat "$OUT/configure.log"; exit 1; }
fi
benches=()
for source in bench/*_bench.cpp; do
  [ -e "$source" ] && benches+=("$(basename "$source" .cpp)")
done
# Every program a benchmark runs is built with it (bench/CMakeLists.txt), and
# named here too.
cmake --build "$BUILD" -j2 --target zozededa roz4400-gang "${benches[@]}" || exit 1

status=0
run() {  # run NAME COMMAND...: output to the screen and to $OUT/NAME.out
  local name="$1"; shift
  echo
  echo "=== $name"
  "$@" 2>&1 | tee "$OUT/$name.out"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "($name exited with status $rc)"
    status=1
  fi
}

for b in "${benches[@]}"; do
  case "$b" in *window*) continue ;; esac  # needs a display: run by its script below
  run "$b" "$BUILD/bench/$b"
done

# Case 1 through the window's worker under Xvfb (bench/window-vs-console.sh
# --full: the 512 KiB update to the LPC1768 at 115200 through the window and
# through the engine on a plain thread). It runs in the background beside the
# Wine runs, which keeps the whole benchmark within about five minutes; all of
# them spend their time waiting for the paced line. The Wine builds go first
# when they are not there yet, so that no compiler runs beside the window's
# measurement. BENCH_SERIAL=1: one after the other.
window_pid=""
start_window() {
  [ -f bench/window-vs-console.sh ] && [ -z "$window_pid" ] || return 0
  echo
  echo "=== window-vs-console --full (output below, after the Wine runs)"
  BENCH_BUILD="$BUILD" bash bench/window-vs-console.sh --full >"$OUT/window-vs-console.out" 2>&1 &
  window_pid=$!
  if [ "${BENCH_SERIAL:-0}" = 1 ]; then wait "$window_pid"; fi
}
# The Windows programs for the Wine window run (roz4400.exe beside
# zozededa.exe; FLTK is built once, a few minutes the first time): built here,
# before the window's measurement starts, and only brought up to date later.
if [ -f bench/wine-window-vs-console.sh ] && command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo
  echo "=== Windows build (scripts/build-windows.sh build-win)"
  ROZ_JOBS=2 bash scripts/build-windows.sh build-win >"$OUT/build-windows.log" 2>&1 ||
    echo "(Windows build ended with status $?: the Wine window run below says what it can do)"
fi
if [ -f build-win/console/zozededa.exe ] && [ -x build-wintest/sim/lpcsim ]; then
  start_window
fi


# The Windows build under Wine beside the Linux console program.
if [ -f bench/wine-vs-linux.sh ]; then
  # One run per case keeps the whole benchmark within about five minutes.
  run wine-vs-linux env WINE_BENCH_RUNS="${WINE_BENCH_RUNS:-1}" bash bench/wine-vs-linux.sh
fi

start_window

# Case 1 (512 KiB to an LPC1768 at 115200) through the Windows build under
# Wine: the same update bench, the engine started by Wine on COM3, which the
# Wine prefix maps to the simulator's pseudo-terminal.
wine_case1() {
  local exe="$ROOT/build-win/console/zozededa.exe"
  local wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine="$(command -v wine64 || command -v wine || true)"
  if [ ! -f "$exe" ] || [ -z "$wine" ]; then
    echo "no Windows build or no Wine: skipped"
    return 0
  fi
  export WINEPREFIX="$ROOT/build-win/wineprefix-bench" WINEDEBUG=-all WINEARCH=win64 \
    WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$WINEPREFIX" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
  fi
  rm -f "$WINEPREFIX"/dosdevices/com*
  wineserver -p 2>/dev/null || true  # one server for the run, as on a desktop
  "$BUILD/bench/update_bench" --case lpc1768-512k-115200 --runner "$wine" --zozededa "$exe" \
    --link "$WINEPREFIX/dosdevices/com3" --port-arg '\\.\COM3' --dos-paths \
    | sed 's/^lpc1768-512k-115200 /wine-lpc1768-512k-115200 /'
  local rc=${PIPESTATUS[0]}
  wineserver -k 2>/dev/null || true
  return "$rc"
}
if [ -f "$ROOT/build-win/console/zozededa.exe" ]; then
  run wine-update wine_case1
fi

# Case 1 through the Windows window under Wine, "Start Update" clicked on an
# Xvfb display, beside zozededa.exe under Wine with the same image
# (bench/wine-window-vs-console.sh: wine-console-* and wine-window-* lines).
if [ -f bench/wine-window-vs-console.sh ]; then
  run wine-window-vs-console env BENCH_BUILD="$BUILD" bash bench/wine-window-vs-console.sh
fi

if [ -n "$window_pid" ]; then
  wait "$window_pid" || { echo "(window-vs-console failed)"; status=1; }
  echo
  echo "=== window-vs-console --full"
  cat "$OUT/window-vs-console.out"
fi

echo
echo "=== summary (ratio = line-rate bound / wall time; higher is better, 1.00 is the line's pace;"
echo "    wine-vs-linux-*, window-vs-console and wine-window-* lines: Linux/Wine and window/console time,"
echo "    see their scripts)"
for f in "$OUT"/*.out; do
  [ -e "$f" ] || continue
  grep -E '^[A-Za-z0-9_.:-]+ .*ratio=' "$f" | sed "s|^|$(basename "$f" .out): |"
done
exit $status
