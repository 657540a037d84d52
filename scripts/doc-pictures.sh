#!/usr/bin/env bash
# doc-pictures.sh [BUILD]: refreshes the pictures the documents show.
# The window tests save their pictures in BUILD/gui-output (default build/);
# this runs the three that make the documents' pictures and copies those into
# docs/pictures/, reduced to a small palette so the repository stays small.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${1:-build}"

bash scripts/build.sh "$BUILD"
# The pictures show the firmware's path: the tests' home is then one a
# technician would have (made and removed by each test; it must not exist).
PICTURE_HOME="${ROZ_GUI_HOME:-/home/technician}"
if [ -e "$PICTURE_HOME" ] || ! mkdir -p "$(dirname "$PICTURE_HOME")" 2>/dev/null || [ ! -w "$(dirname "$PICTURE_HOME")" ]; then
  echo "doc-pictures: $PICTURE_HOME is there already or cannot be made; the pictures show a temporary home" >&2
  PICTURE_HOME=""
fi
(cd "$BUILD" && ROZ_GUI_HOME="$PICTURE_HOME" ctest -L gui -R 'gui_update_test|gui_field_test|gui_gang_window_test' --output-on-failure)

mkdir -p docs/pictures
for name in window-after-update window-during-update window-after-failure window-automatic-port gang-window; do
  convert "$BUILD/gui-output/$name.png" -strip +dither -colors 32 "PNG8:docs/pictures/$name.png"
  echo "docs/pictures/$name.png $(stat -c %s "docs/pictures/$name.png") bytes"
done
