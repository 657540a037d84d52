#!/usr/bin/env bash
# window-vs-console.sh [--full | --kib N] [--runs N]
#
# Does the window slow the transfer down? Builds window_update_bench and runs
# it on an X display of its own (Xvfb): one update of a 128 KiB image (--full:
# the 512 KiB image, about a minute per run) to the simulated LPC1768 at
# 115200 baud with flash timing, through the window's worker and through the
# engine on a plain thread. Prints the case lines, "window-vs-console
# ratio=..." (window / console wall time; the target is at most 1.05) and the
# window's responsiveness during the run. Reports only; fails when an update
# fails or the build does.
#
#   bash bench/window-vs-console.sh
#   WINBENCH_BUILD=dir bash bench/window-vs-console.sh --full
# --help: the comment above, nothing run.
case " $* " in *" --help "* | *" -h "*) sed -n '2,/^# --help:/p' "$0" | sed '$d' | sed -e 's/^# \{0,1\}//'; exit 0 ;; esac
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${WINBENCH_BUILD:-${BENCH_BUILD:-$ROOT/build-winbench}}"

if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j2 --target window_update_bench >/dev/null

if command -v Xvfb >/dev/null; then
  exec bash "$ROOT/tests/gui/run-under-xvfb.sh" "$BUILD/bench/window_update_bench" "$@"
elif command -v xvfb-run >/dev/null; then
  exec xvfb-run -a "$BUILD/bench/window_update_bench" "$@"
elif [ -n "${DISPLAY:-}" ]; then
  exec "$BUILD/bench/window_update_bench" "$@"
fi
echo "window-vs-console: no Xvfb and no X display; skipped"
