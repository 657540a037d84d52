#!/usr/bin/env bash
# demo-window.sh [--auto] [BUILD_DIR [FIRMWARE]]
#
# Opens the ROZ-4400 Update Tool window against the simulated LPC1768 boot
# loader. The simulated device's port is listed in the port choice (through
# ROZ4400_EXTRA_PORTS) and both the port and the firmware file are already
# chosen, as if remembered from an earlier session; press "Start Update".
# The window keeps its settings in a throwaway home folder, so your own
# preferences are never touched.
#
#   BUILD_DIR  the native build folder (default: build); roz4400 and lpcsim
#              are built there when missing
#   FIRMWARE   an Intel HEX firmware file (default: the first samples/*.fw,
#              else a generated 24 KiB demo image)
#   --auto     press "Start Update" itself (xdotool), wait for the device to
#              start its new code, save a picture of the window to
#              BUILD_DIR/gui-output/demo-window.png and close the program
#
# Needs an X display ($DISPLAY). Without one, for example on a server:
#   xvfb-run -a bash scripts/demo-window.sh --auto
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

auto=0
if [ "${1:-}" = "--auto" ]; then auto=1; shift; fi
BUILD="${1:-build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
FIRMWARE="${2:-}"

if [ -z "${DISPLAY:-}" ]; then
  echo "demo-window: no X display (\$DISPLAY is not set); skipping the window demo."
  echo "demo-window: run it under Xvfb with: xvfb-run -a bash scripts/demo-window.sh --auto"
  exit 0
fi

if [ ! -x "$BUILD/app/roz4400" ] || [ ! -x "$BUILD/sim/lpcsim" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  cmake --build "$BUILD" -j2 --target roz4400 lpcsim_main
fi

work="$(mktemp -d /tmp/roz4400-demo-XXXXXX)"
sim_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$FIRMWARE" ]; then
  FIRMWARE="$(ls "$ROOT"/samples/*.fw 2>/dev/null | head -n 1 || true)"
fi
if [ -z "$FIRMWARE" ]; then
  # A demo image as Intel HEX: 24 KiB of random bytes, 16 per record.
  FIRMWARE="$work/demo.fw"
  head -c 24576 /dev/urandom | od -An -v -tu1 | tr -s ' \n' ' ' | awk '
    { n = split($0, b, " ");
      for (i = 1; i <= n; i += 16) {
        count = (n - i + 1 < 16) ? n - i + 1 : 16; addr = i - 1;
        sum = count + int(addr / 256) % 256 + addr % 256;
        line = sprintf(":%02X%04X00", count, addr % 65536);
        for (j = 0; j < count; j++) { v = b[i + j] + 0; sum += v; line = line sprintf("%02X", v) }
        printf "%s%02X\n", line, (256 - sum % 256) % 256 } }
    END { print ":00000001FF" }' >"$FIRMWARE"
fi
FIRMWARE="$(cd "$(dirname "$FIRMWARE")" && pwd)/$(basename "$FIRMWARE")"

# The simulated device: its first output line is its port's device path.
sim_args=(--part LPC1768 --baud 115200)
[ $auto -eq 1 ] && sim_args+=(--exit-after-start)
"$BUILD/sim/lpcsim" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
device="$(head -n 1 "$work/sim.out")"
[ -n "$device" ] || { echo "demo-window: the simulated device did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
label="${device#/dev/}"

# Remembered settings in a throwaway home: the file and the device's port.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME/.fltk/dudavovu"
printf '; FLTK preferences file format 1.0\n; vendor: dudavovu\n; application: dudavovu\n\n[.]\n\nfile:%s\ndefdir:%s\nport:%s\n' \
  "$FIRMWARE" "$(dirname "$FIRMWARE")" "$label" >"$HOME/.fltk/dudavovu/dudavovu.prefs"

echo "demo-window: simulated LPC1768 on $device (listed as \"$label\"), firmware $FIRMWARE"
ROZ4400_EXTRA_PORTS="$device" "$BUILD/app/roz4400" &
app_pid=$!

if [ $auto -eq 0 ]; then
  echo "demo-window: press \"Start Update\" in the window; close the window to end the demo."
  wait "$app_pid" || true
  app_pid=""
  exit 0
fi

# --auto: find the window, press the button, wait for the new code to start.
wid=""
for _ in $(seq 100); do
  wid="$(xdotool search --name '^ROZ-4400 Update Tool$' 2>/dev/null | head -n 1 || true)"
  [ -n "$wid" ] && break; sleep 0.1
done
[ -n "$wid" ] || { echo "demo-window: the window did not appear" >&2; exit 1; }
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + 315 + 75)) $((Y + 60 + 15)) click 1
for _ in $(seq 600); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sim_pid" 2>/dev/null; then
  echo "demo-window: the update did not finish within a minute" >&2; exit 1
fi
sim_pid=""
cat "$work/sim.err"
sleep 1  # let the window show "Done"
mkdir -p "$BUILD/gui-output"
import -window "$wid" "$BUILD/gui-output/demo-window.png"
echo "demo-window: update finished; picture of the window: $BUILD/gui-output/demo-window.png"
