#!/usr/bin/env bash
# The main job: build, then update a simulated ROZ-4400 (an LPC1768 behind a
# pseudo-terminal) with the bundled sample firmware, exactly as the window
# does it (same engine options), and check the simulated flash afterwards.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
bash scripts/build.sh build

FIRMWARE="samples/roz4400-demo.hex"
PORT="/tmp/roz4400-demo-port"
WORK="$(mktemp -d /tmp/roz4400-demo.XXXXXX)"
FLASH="$WORK/flash.bin"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then kill "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A tiny, tool-independent checker for the flash dump.
g++ -std=c++17 -O1 -o "$WORK/check_flash" samples/check_flash.cpp

echo
echo "=== Simulated ROZ-4400 (LPC1768 boot loader) on $PORT"
# Line-rate emulation at 115200 baud, so the log shows a realistic time.
./build/sim/lpcsim --part LPC1768 --link "$PORT" --baud 115200 \
  --flash-out "$FLASH" --exit-after-start > "$WORK/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do [ -e "$PORT" ] && break; sleep 0.05; done
[ -e "$PORT" ] || { echo "the simulator did not start"; cat "$WORK/sim.out"; exit 1; }
head -1 "$WORK/sim.out" | sed 's/^/device: /'

echo
echo "=== zozededa -NXPARM -wipe -debug2 -hex $FIRMWARE $PORT 115200 14746"
status=0
./build/console/zozededa -NXPARM -wipe -debug2 -hex "$FIRMWARE" "$PORT" 115200 14746 || status=$?
echo "(exit status $status)"

# The simulator leaves after the go command and writes its flash then.
for _ in $(seq 100); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.05; done
kill -0 "$SIM_PID" 2>/dev/null && kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
SIM_PID=""

echo
echo "=== Simulated flash compared with the firmware file"
"$WORK/check_flash" "$FIRMWARE" "$FLASH"
[ $status -eq 0 ] || exit $status

# The terminal after the update (-term): a second simulated device whose new
# code prints a banner and echoes what it receives; "hello" is typed into it,
# then ESC ends the terminal.
echo
echo "=== zozededa -term -wipe $FIRMWARE $PORT 115200 14746 (typed: hello, then ESC)"
./build/sim/lpcsim --part LPC1768 --link "$PORT" --new-code "ROZ-4400 demo firmware running" \
  > "$WORK/sim2.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do [ -e "$PORT" ] && head -1 "$WORK/sim2.out" | grep -q . && break; sleep 0.05; done
status=0
{ sleep 3; printf 'hello\r'; sleep 1; printf '\033'; } |
  ./build/console/zozededa -term -wipe "$FIRMWARE" "$PORT" 115200 14746 || status=$?
echo
echo "(exit status $status)"
kill "$SIM_PID" 2>/dev/null || true
wait "$SIM_PID" 2>/dev/null || true
SIM_PID=""
[ $status -eq 0 ] || exit $status

# Then the window, where a display exists: the same update from "Start Update",
# against a fresh simulated device with the sample firmware and port preset.
if [ -n "${DISPLAY:-}" ]; then
  echo
  echo "=== The window (close it to end the demo)"
  bash scripts/demo-window.sh build "$FIRMWARE"
else
  echo
  echo "No display: the window is skipped. Under Xvfb: xvfb-run -a bash scripts/demo-window.sh --auto"
fi
