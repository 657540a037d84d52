#!/usr/bin/env bash
# run-under-xvfb.sh PROGRAM [ARGS...]: runs PROGRAM on a display of its own.
# Xvfb picks a free display number itself (-displayfd), so parallel runs
# never collide; the server ends with the program. The screen is 1024x768
# unless ROZ_XVFB_SCREEN says otherwise (e.g. 1280x800x24).
set -euo pipefail

if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

fifo_dir="$(mktemp -d)"
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"

Xvfb -displayfd 3 -screen 0 "${ROZ_XVFB_SCREEN:-1024x768x24}" -nolisten tcp 3>"$fifo_dir/display" >"$fifo_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT

read -r -t 30 number <"$fifo_dir/display" || { echo "Xvfb did not start" >&2; cat "$fifo_dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$number"
unset XAUTHORITY

"$@"
