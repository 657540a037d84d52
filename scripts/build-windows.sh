#!/usr/bin/env bash
# build-windows.sh [BUILD_DIR]: the Windows programs, cross-built with
# MinGW-w64 (static runtime, no DLLs beside them):
#   roz4400.exe   the window (needs FLTK 1.3 built for MinGW, see below)
#   zozededa.exe  the console program
#   roz4400-gang.exe  many ports at once, one zozededa.exe per port
#   comlist.exe   the window's COM port discovery as a console lister
#   quiet_engine.exe  an engine stand-in that says nothing (the gang's tests)
#
# Debian ships FLTK for Linux only, so the window's toolkit is built here from
# the FLTK 1.3 release source: ROZ_FLTK_SOURCE, or by default
# ../shared/third_party/fltk-1.3.9-source.tar.gz beside the project. It is
# unpacked and built inside BUILD_DIR/fltk, once, and built again only when
# the archive changes (its SHA-256 is the stamp). Nothing of it enters the
# repository.
#
# Without the archive the console programs are still built, the reason is
# printed, and the script ends with status 77 ("skipped") so that callers
# report the window as skipped, never as passed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${1:-build-win}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS="${ROZ_JOBS:-$(nproc)}"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"

if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "build-windows: MinGW-w64 missing (run scripts/setup.sh)" >&2
  exit 1
fi

FLTK_SOURCE="${ROZ_FLTK_SOURCE:-$ROOT/../shared/third_party/fltk-1.3.9-source.tar.gz}"
FLTK_DIR="$BUILD/fltk"
fltk_root=""

if [ -f "$FLTK_SOURCE" ]; then
  sum="$(sha256sum "$FLTK_SOURCE" | cut -d' ' -f1)"
  if [ "$(cat "$FLTK_DIR/stamp" 2>/dev/null || true)" != "$sum" ]; then
    echo "--- FLTK for MinGW-w64 from $(basename "$FLTK_SOURCE") (built once, a few minutes)"
    rm -rf "$FLTK_DIR"
    mkdir -p "$FLTK_DIR/src"
    tar -xzf "$FLTK_SOURCE" -C "$FLTK_DIR/src" --strip-components=1
    cmake -S "$FLTK_DIR/src" -B "$FLTK_DIR/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$FLTK_DIR/install" \
      -DFLTK_BUILD_TEST=OFF -DFLTK_BUILD_EXAMPLES=OFF \
      -DOPTION_BUILD_HTML_DOCUMENTATION=OFF -DOPTION_BUILD_PDF_DOCUMENTATION=OFF \
      -DOPTION_USE_GL=OFF -DOPTION_BUILD_SHARED_LIBS=OFF \
      -DOPTION_USE_SYSTEM_ZLIB=OFF -DOPTION_USE_SYSTEM_LIBPNG=OFF -DOPTION_USE_SYSTEM_LIBJPEG=OFF \
      >"$FLTK_DIR/configure.log" 2>&1 || { tail -30 "$FLTK_DIR/configure.log" >&2; exit 1; }
    cmake --build "$FLTK_DIR/build" -j"$JOBS" --target fltk fltk_images fltk_png fltk_jpeg fltk_z \
      >"$FLTK_DIR/build.log" 2>&1 || { tail -30 "$FLTK_DIR/build.log" >&2; exit 1; }
    echo "$sum" >"$FLTK_DIR/stamp"
  fi
  fltk_root="$FLTK_DIR"
else
  cat >&2 <<EOF
build-windows: FLTK 1.3 source not found at
  $FLTK_SOURCE
The window (roz4400.exe) needs FLTK 1.3 built for MinGW-w64, which Debian does
not package. Get the FLTK 1.3 release source archive (fltk-1.3.9-source.tar.gz
from the FLTK project's download page) and either place it there or give its
path: ROZ_FLTK_SOURCE=/path/to/fltk-1.3.x-source.tar.gz bash scripts/build-windows.sh
Building the console programs only.
EOF
fi

echo "--- MinGW-w64 build ($(basename "$BUILD"))"
# The window on, whatever an earlier configure of the folder left in its
# cache (bench/wine-vs-linux.sh configures it without the window).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=ON -DCMAKE_BUILD_TYPE=Release -DROZ_FLTK_WIN_ROOT="$fltk_root" >/dev/null
cmake --build "$BUILD" -j"$JOBS"

if [ -z "$fltk_root" ]; then
  echo "build-windows: roz4400.exe SKIPPED (no FLTK source)" >&2
  exit 77
fi
