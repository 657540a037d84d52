#!/usr/bin/env bash
# The Windows build's full update under Wine against the Linux build's, in
# the same run: same firmware image, same simulated part and simulator
# settings, the window's fixed argument vector. Reports wall times and
#   wine-vs-linux-CASE ratio=R wine=W.WWs linux=L.LLs
# with R = Linux time / Wine time (1.00: Wine as fast as Linux; lower: slower).
# Two cases: the line paced at 115200 baud with flash timing (what a user
# sees), and an unpaced line (the programs' own overhead). Report only.
# --help: the comment above, nothing run.
case " $* " in *" --help "* | *" -h "*) sed -n '2,/^# --help:/p' "$0" | sed '$d' | sed -e 's/^# \{0,1\}//'; exit 0 ;; esac
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${ROZ_JOBS:-2}"
RUNS="${WINE_BENCH_RUNS:-3}"

WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"

cmake -S "$ROOT" -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j"$JOBS" --target zozededa >/dev/null
cmake -S "$ROOT" -B build-wintest -G Ninja -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-wintest -j"$JOBS" --target lpcsim_main zozededa >/dev/null

WORK="$(mktemp -d /tmp/roz-winebench.XXXXXX)"
export WINEPREFIX="$ROOT/build-win/wineprefix-bench"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
rm -f "$WINEPREFIX"/dosdevices/com*
# Keep one wineserver up for the whole run, as a desktop session would.
wineserver -p 2>/dev/null || true

# 128 KiB of pseudo-random firmware as Intel HEX (no sector all 0xFF).
head -c 131072 /dev/urandom >"$WORK/fw.bin"
{
  addr=0
  while read -r -a bytes; do
    n=${#bytes[@]}
    line=$(printf '%02X%04X00' "$n" $((addr & 0xFFFF)))
    sum=$((n + ((addr >> 8) & 0xFF) + (addr & 0xFF)))
    for b in "${bytes[@]}"; do line+=${b^^}; sum=$((sum + 16#$b)); done
    printf ':%s%02X\r\n' "$line" $(((256 - sum % 256) % 256))
    addr=$((addr + n))
    if ((addr % 65536 == 0)); then
      seg=$((addr >> 16)); sum=$((2 + 4 + (seg >> 8) + (seg & 0xFF)))
      printf ':02000004%04X%02X\r\n' "$seg" $(((256 - sum % 256) % 256))
    fi
  done < <(od -An -v -tx1 -w16 "$WORK/fw.bin")
  printf ':00000001FF\r\n'
} >"$WORK/fw.hex"

LINK="$WINEPREFIX/dosdevices/com3"
start_sim() {  # start_sim SIMOPTIONS...
  rm -f "$LINK" "$WORK/flash.bin"
  build-wintest/sim/lpcsim --part LPC1768 --link "$LINK" --flash-out "$WORK/flash.bin" \
    --exit-after-start "$@" >"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 500); do [ -L "$LINK" ] && return 0; sleep 0.01; done
  echo "simulator did not start"; cat "$WORK/sim.log"; return 1
}
finish_sim() {
  wait "$SIM_PID" || { echo "simulator failed"; cat "$WORK/sim.log"; SIM_PID=""; return 1; }
  SIM_PID=""
}
now() { echo "$EPOCHREALTIME"; }

run_linux() {
  start_sim "$@"
  local t0; t0=$(now)
  build-wintest/console/zozededa -NXPARM -wipe -debug2 -hex "$WORK/fw.hex" "$LINK" 115200 14746 \
    >"$WORK/linux.log" 2>&1 || { cat "$WORK/linux.log"; return 1; }
  awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f\n", a - b }' >"$WORK/t"
  finish_sim
}
run_wine() {
  start_sim "$@"
  local t0; t0=$(now)
  "$WINE" build-win/console/zozededa.exe -NXPARM -wipe -debug2 -hex "Z:${WORK//\//\\}\\fw.hex" \
    '\\.\COM3' 115200 14746 >"$WORK/wine.log" 2>&1 || { cat "$WORK/wine.log"; return 1; }
  awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f\n", a - b }' >"$WORK/t"
  finish_sim
}

status=0
bench_case() {  # bench_case NAME SIMOPTIONS...
  local name="$1"; shift
  local linux_best="" wine_best=""
  for _ in $(seq "$RUNS"); do
    run_linux "$@" || { status=1; return; }
    linux_best=$(awk -v t="$(cat "$WORK/t")" -v b="$linux_best" 'BEGIN { print (b == "" || t < b) ? t : b }')
    run_wine "$@" || { status=1; return; }
    wine_best=$(awk -v t="$(cat "$WORK/t")" -v b="$wine_best" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  awk -v n="$name" -v w="$wine_best" -v l="$linux_best" -v r="$RUNS" 'BEGIN {
    printf "wine-vs-linux-%s ratio=%.2f wine=%.2fs linux=%.2fs (best of %d, 128 KiB image, LPC1768)\n", n, l / w, w, l, r }'
}

bench_case paced115200 --baud 115200 --flash-timing
bench_case unpaced
exit $status
