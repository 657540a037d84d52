#!/usr/bin/env bash
# Runs every test: native build, sanitizer build, the Windows build under
# Wine, the short fuzz runs and the Debian package (built, linted, installed,
# used and removed). Installs what is missing first.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

status=0
passed=0
failed=0
skipped=0
stage() { echo; echo "=== $1"; }
# A stage's status: 0 passed, 77 skipped (what it needs is missing, said in
# its output), anything else failed.
result() {
  if [ "$1" -eq 0 ]; then passed=$((passed + 1))
  elif [ "$1" -eq 77 ]; then skipped=$((skipped + 1))
  else failed=$((failed + 1)); status=1; fi
}

stage "native build and tests"
bash scripts/build.sh build
rc=0; (cd build && ctest --output-on-failure -j2 --timeout 600) || rc=$?; result $rc

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
rc=0
bash scripts/build.sh build-asan -DROZ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   LSAN_OPTIONS=suppressions="$ROOT/tests/lsan.supp" \
   ctest --output-on-failure -j2 --timeout 900 -LE no_sanitizer) || rc=$?
result $rc

for extra in scripts/test-windows.sh scripts/test-fuzz.sh scripts/test-package.sh; do
  stage "$extra"
  rc=0; bash "$extra" || rc=$?; result $rc
done

echo
echo "stages: $passed passed, $failed failed, $skipped skipped"
exit $status
