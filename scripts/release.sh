#!/usr/bin/env bash
# release.sh [--deb-only]: makes every release artefact, each with a SHA-256
# sum file NAME.sha256 beside it, in one folder (out/ by default):
#
#   roz4400_1.97_ARCH.deb    the Debian package: built in build-release/ with
#                            Debian's build flags (dpkg-buildflags, hardening
#                            on) and packed by CPack (cmake/packaging.cmake)
#   roz4400-1.97-win64.zip   the Windows release folder, made by
#                            scripts/windows-release.sh, zipped; where that
#                            script does not exist (no Windows window yet):
#   zozededa-1.97-win64.zip  the console program zozededa.exe alone, from
#                            the MinGW-w64 cross-build in build-win/
#
# Check the artefacts with:  cd out && sha256sum -c *.sha256
# --deb-only makes the package alone (the package test uses it).
# Other folders: RELEASE_OUT=dir RELEASE_BUILD=dir bash scripts/release.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
VERSION="1.97"
JOBS="${ROZ_JOBS:-2}"

deb_only=0
case "${1:-}" in
  --deb-only) deb_only=1 ;;
  "") ;;
  *) echo "usage: scripts/release.sh [--deb-only]" >&2; exit 2 ;;
esac

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac; }
OUT="$(absolute "${RELEASE_OUT:-out}")"
BUILD="$(absolute "${RELEASE_BUILD:-build-release}")"
mkdir -p "$OUT"

# Writes NAME.sha256 beside the artefact, with the bare file name inside, so
# that "sha256sum -c" works in the output folder.
sum_file() { (cd "$(dirname "$1")" && sha256sum "$(basename "$1")" >"$(basename "$1").sha256"); }

for tool in dpkg-buildflags dpkg-shlibdeps file cpack gzip; do
  command -v "$tool" >/dev/null || { echo "release: $tool missing (run scripts/setup.sh)" >&2; exit 1; }
done

echo "--- Debian package (build in $BUILD)"
# Debian's flags for a package build; CMAKE_BUILD_TYPE None adds no flags of
# its own, as Debian's CMake helper does. Only the installed programs are
# built: the install step does not pull in everything (tests, benchmarks).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=ON >/dev/null
grep -q '^FLTK_CONFIG:FILEPATH=/' "$BUILD/CMakeCache.txt" ||
  { echo "release: FLTK not found (libfltk1.3-dev): the package needs the window" >&2; exit 1; }
cmake --build "$BUILD" -j"$JOBS" --target roz4400 zozededa roz4400-gang roz4400_sim roz4400_package_files
rm -f "$BUILD"/roz4400_*.deb
(cd "$BUILD" && cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }
deb="$(ls "$BUILD"/roz4400_"$VERSION"_*.deb)"
rm -f "$OUT"/roz4400_*.deb "$OUT"/roz4400_*.deb.sha256
cp "$deb" "$OUT/"
sum_file "$OUT/$(basename "$deb")"
echo "$OUT/$(basename "$deb")"

if ((deb_only)); then exit 0; fi

command -v zip >/dev/null || { echo "release: zip missing (run scripts/setup.sh)" >&2; exit 1; }
rm -f "$OUT"/roz4400-*-win64.zip* "$OUT"/zozededa-*-win64.zip*
if [ -f scripts/windows-release.sh ]; then
  echo "--- Windows release folder (scripts/windows-release.sh)"
  bash scripts/windows-release.sh
  name="roz4400-$VERSION-win64"
  [ -d "build-win/release/$name" ] ||
    { echo "release: scripts/windows-release.sh made no build-win/release/$name" >&2; exit 1; }
  (cd build-win/release && zip -qrX "$OUT/$name.zip" "$name")
  zipped="$OUT/$name.zip"
else
  echo "--- Windows console program (MinGW-w64 build in build-win)"
  command -v x86_64-w64-mingw32-g++ >/dev/null ||
    { echo "release: MinGW-w64 missing (run scripts/setup.sh)" >&2; exit 1; }
  cmake -S "$ROOT" -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-win -j"$JOBS" --target zozededa
  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' EXIT
  x86_64-w64-mingw32-strip -o "$stage/zozededa.exe" build-win/console/zozededa.exe
  zipped="$OUT/zozededa-$VERSION-win64.zip"
  (cd "$stage" && zip -qX "$zipped" zozededa.exe)
fi
sum_file "$zipped"
echo "$zipped"

echo "--- release artefacts in $OUT"
(cd "$OUT" && sha256sum -c --quiet ./*.sha256 && ls -l)
