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
(cd "$BUILD" && ctest -L gui -R 'gui_update_test|gui_field_test|gui_gang_window_test' --output-on-failure)

mkdir -p docs/pictures
for name in window-after-update window-during-update window-after-failure window-automatic-port gang-window; do
  convert "$BUILD/gui-output/$name.png" -strip +dither -colors 32 "PNG8:docs/pictures/$name.png"
  echo "docs/pictures/$name.png $(stat -c %s "docs/pictures/$name.png") bytes"
done
