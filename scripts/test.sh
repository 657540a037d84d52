#!/usr/bin/env bash
# Runs every test: native build, sanitizer build, the Windows build under
# Wine and the short fuzz runs. Installs what is missing first.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

status=0
stage() { echo; echo "=== $1"; }

stage "native build and tests"
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
bash scripts/build.sh build-asan -DROZ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   LSAN_OPTIONS=suppressions="$ROOT/tests/lsan.supp" \
   ctest --output-on-failure -j2 --timeout 900 -LE no_sanitizer) || status=1

for extra in scripts/test-windows.sh scripts/test-fuzz.sh; do
  if [ -f "$extra" ]; then
    stage "$extra"
    bash "$extra" || status=1
  fi
done

echo
if [ $status -eq 0 ]; then echo "ALL TEST STAGES PASSED"; else echo "SOME TEST STAGES FAILED"; fi
exit $status
