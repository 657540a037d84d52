#!/usr/bin/env bash
# Builds and runs every benchmark in one go: each bench/*_bench program, then
# the window and Wine comparisons where their scripts exist. Ends with every
# summary line ("NAME ratio=... cpu=... rss=...") gathered in one block.
# Reports only: a slow machine misses targets but does not fail the script;
# it fails when a benchmark itself fails (a broken update, a build error).
#
#   bash scripts/bench.sh            # all of it (a few minutes)
#   BENCH_BUILD=dir bash scripts/bench.sh
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"

# Case 1 through the window's worker under Xvfb: the window (roz4400) with the
# simulated LPC1768 at 115200 baud and flash timing, the firmware file and
# port remembered, "Start Update" pressed with xdotool. Wall time runs from
# the press to the go command; CPU time and peak memory are the window
# process's (worker, GUI thread and log view together).
window_case1() {
  cmake --build "$BUILD" -j2 --target roz4400 lpcsim_main >/dev/null || return 1
  local work; work="$(mktemp -d "$OUT/window.XXXXXX")"
  "$BUILD/bench/update_bench" --write-hex lpc1768-512k-115200 "$work/fw.fw" || return 1
  "$BUILD/sim/lpcsim" --part LPC1768 --baud 115200 --flash-timing --exit-after-start \
    >"$work/sim.out" 2>"$work/sim.err" &
  local sim=$!
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
  local device; device="$(head -n 1 "$work/sim.out")"
  [ -n "$device" ] || { echo "simulator did not start"; kill "$sim" 2>/dev/null; return 1; }
  mkdir -p "$work/home/.fltk/dudavovu"
  printf '; FLTK preferences file format 1.0\n; vendor: dudavovu\n; application: dudavovu\n\n[.]\n\nfile:%s\ndefdir:%s\nport:%s\n' \
    "$work/fw.fw" "$work" "${device#/dev/}" >"$work/home/.fltk/dudavovu/dudavovu.prefs"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" ROZ4400_EXTRA_PORTS="$device" \
    "$BUILD/app/roz4400" &
  local app=$! wid=""
  for _ in $(seq 100); do
    wid="$(xdotool search --name '^ROZ-4400 Update Tool$' 2>/dev/null | head -n 1 || true)"
    [ -n "$wid" ] && break; sleep 0.1
  done
  if [ -z "$wid" ]; then echo "window did not appear"; kill "$app" "$sim" 2>/dev/null; return 1; fi
  sleep 0.5
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  local tick; tick=$(getconf CLK_TCK)
  cpu() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
  local c0; c0=$(cpu)
  local t0=$EPOCHREALTIME
  xdotool mousemove $((X + 315 + 75)) $((Y + 60 + 15)) click 1
  # The simulator ends 0.2 s after it has accepted the go command.
  for _ in $(seq 3000); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  local t1=$EPOCHREALTIME c1; c1=$(cpu)
  local hwm; hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$app/status")
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
  if kill -0 "$sim" 2>/dev/null; then
    echo "the update did not finish in 300 s"; kill "$sim"; return 1
  fi
  cat "$work/sim.err"
  local bound; bound=$(sed -n 's/.*bound \([0-9.]*\) s.*/\1/p' "$work/sim.err")
  grep -q 'target started' "$work/sim.err" || { echo "the window's update did not start the target"; return 1; }
  awk -v t0="$t0" -v t1="$t1" -v b="$bound" -v c="$((c1 - c0))" -v hz="$tick" -v kb="$hwm" 'BEGIN {
    wall = t1 - t0 - 0.2
    printf "window-lpc1768-512k-115200 ratio=%.3f cpu=%.2f%% rss=%.1fMiB wall=%.2fs bound=%.2fs\n",
      b / wall, 100 * c / hz / wall, kb / 1024, wall, b }'
}
# Inside Xvfb (the script runs itself there): only the window case.
if [ "${1:-}" = "--window-case1" ]; then
  OUT="$BENCH_OUT"
  window_case1
  exit
fi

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
cmake --build "$BUILD" -j2 --target zozededa "${benches[@]}" || exit 1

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
  run "$b" "$BUILD/bench/$b"
done

# The window's worker under Xvfb, when the window's own benchmark exists.
for script in bench/*window*.sh scripts/*window*bench*.sh; do
  [ -f "$script" ] && run "$(basename "$script" .sh)" bash "$script"
done
# The Windows build under Wine beside the Linux console program.
if [ -f bench/wine-vs-linux.sh ]; then
  run wine-vs-linux bash bench/wine-vs-linux.sh
fi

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

if [ -f app/CMakeLists.txt ] && command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
  run window-update env BENCH_BUILD="$BUILD" BENCH_OUT="$OUT" \
    xvfb-run -a bash "$ROOT/scripts/bench.sh" --window-case1
fi

echo
echo "=== summary (ratio = line-rate bound / wall time; higher is better, 1.00 is the line's pace)"
for f in "$OUT"/*.out; do
  [ -e "$f" ] || continue
  grep -E '^[A-Za-z0-9_.:-]+ .*ratio=' "$f" | sed "s|^|$(basename "$f" .out): |"
done
exit $status
