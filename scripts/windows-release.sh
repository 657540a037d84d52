#!/usr/bin/env bash
# windows-release.sh [BUILD_DIR]: the folder a Windows technician gets,
# BUILD_DIR/release/roz4400-1.97-win64/ (BUILD_DIR defaults to build-win):
# roz4400.exe, zozededa.exe, roz4400-gang.exe, README.txt and FLTK's licence. Builds what is
# missing first (scripts/build-windows.sh). Fails when the window cannot be
# built: a release without the window is no release.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${1:-build-win}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

rc=0
bash scripts/build-windows.sh "$BUILD" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "windows-release: the Windows programs could not be built (status $rc)" >&2
  exit 1
fi

OUT="$BUILD/release/roz4400-1.97-win64"
rm -rf "$OUT"
mkdir -p "$OUT"
cp "$BUILD/app/roz4400.exe" "$BUILD/console/zozededa.exe" "$BUILD/gang/roz4400-gang.exe" "$OUT/"
# Windows text files: CR LF line ends, so Notepad on any version shows them.
sed 's/$/\r/' windows/README.txt >"$OUT/README.txt"
sed 's/$/\r/' "$BUILD/fltk/src/COPYING" >"$OUT/FLTK-LICENSE.txt"
x86_64-w64-mingw32-strip "$OUT"/*.exe
echo "windows-release: $OUT"
ls -l "$OUT"
