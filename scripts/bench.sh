#!/usr/bin/env bash
# Builds and runs every benchmark in one go: each bench/*_bench program, then
# the window and Wine comparisons where their scripts exist. Ends with every
# summary line ("NAME ratio=... cpu=... rss=...") gathered in one block.
# Reports only: a slow machine misses targets but does not fail the script;
# it fails when a benchmark itself fails (a broken update, a build error).
#
#   bash scripts/bench.sh            # all of it (a few minutes)
#   BENCH_BUILD=dir bash scripts/bench.sh
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"
OUT="$(mktemp -d /tmp/roz-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT

bash scripts/setup.sh || exit 1

echo "=== build ($BUILD, RelWithDebInfo)"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT/configure.log" 2>&1; then
  echo "configure failed; retrying without the window"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROZ_BUILD_APP=OFF \
    >"$OUT/configure.log" 2>&1 || { cat "$OUT/configure.log"; exit 1; }
fi
benches=()
for source in bench/*_bench.cpp; do
  [ -e "$source" ] && benches+=("$(basename "$source" .cpp)")
done
cmake --build "$BUILD" -j2 --target zozededa "${benches[@]}" || exit 1

status=0
run() {  # run NAME COMMAND...: output to the screen and to $OUT/NAME.out
  local name="$1"; shift
  echo
  echo "=== $name"
  "$@" 2>&1 | tee "$OUT/$name.out"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "($name exited with status $rc)"
    status=1
  fi
}

for b in "${benches[@]}"; do
  run "$b" "$BUILD/bench/$b"
done

# The window's worker under Xvfb, when the window's benchmark exists.
for script in bench/*window*.sh scripts/*window*bench*.sh; do
  [ -f "$script" ] && run "$(basename "$script" .sh)" bash "$script"
done
# The Windows build under Wine beside the Linux console program.
if [ -f bench/wine-vs-linux.sh ]; then
  run wine-vs-linux bash bench/wine-vs-linux.sh
fi

echo
echo "=== summary (ratio = line-rate bound / wall time; higher is better, 1.00 is the line's pace)"
for f in "$OUT"/*.out; do
  [ -e "$f" ] || continue
  grep -E '^[A-Za-z0-9_.:-]+ .*ratio=' "$f" | sed "s|^|$(basename "$f" .out): |"
done
exit $status
