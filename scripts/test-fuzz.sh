#!/usr/bin/env bash
# test-fuzz.sh: builds every fuzz/NAME_fuzz.cpp as a libFuzzer program (with
# AddressSanitizer and UndefinedBehaviorSanitizer) linked with the engine's
# sources, into build-fuzz/, and runs each for FUZZ_SECONDS seconds (20 by
# default) on a copy of its seed corpus fuzz/corpus/NAME_fuzz/. Prints the
# number of executions per target; exits non-zero when any target finds a
# crash, a leak, undefined behaviour or a hang, or does not build.
#
# The short run is part of scripts/test.sh. A long run, e.g. before a
# release or after changing a parser:
#   FUZZ_SECONDS=3600 bash scripts/test-fuzz.sh
# Only some targets:  FUZZ_TARGETS="hex_fuzz status_fuzz" bash scripts/test-fuzz.sh
# A crashing input is kept as build-fuzz/artifacts/NAME-crash-...; replay it
# with: build-fuzz/NAME build-fuzz/artifacts/NAME-crash-...
# A target whose source carries the line "// fuzz-backend: NAME" is linked
# with fuzz/NAME.cpp besides the engine, e.g. the dialogue target with its
# in-memory serial port (a port backend the target chooses at run time;
# nothing of the engine is left out). Another build
# directory: FUZZ_OUT=build-mine bash scripts/test-fuzz.sh
# Needs clang++ and its runtime (packages clang, libclang-rt-14-dev), which
# scripts/setup.sh installs.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

SECONDS_EACH="${FUZZ_SECONDS:-20}"
CXX="${FUZZ_CXX:-clang++}"
OUT="${FUZZ_OUT:-$ROOT/build-fuzz}"
case "$OUT" in /*) ;; *) OUT="$ROOT/$OUT" ;; esac
OBJ="$OUT/obj"
ART="$OUT/artifacts"

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "test-fuzz: $CXX not found; run: bash scripts/setup.sh" >&2
  exit 1
fi

shopt -s nullglob
if [ -n "${FUZZ_TARGETS:-}" ]; then
  TARGETS=()
  for name in $FUZZ_TARGETS; do TARGETS+=("fuzz/$name.cpp"); done
else
  TARGETS=(fuzz/*_fuzz.cpp)
fi
if ((${#TARGETS[@]} == 0)); then
  echo "test-fuzz: no fuzz targets"
  exit 0
fi

SAN=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
FLAGS=(-std=c++17 -I. -g -O1 -fno-omit-frame-pointer "${SAN[@]}")
mkdir -p "$OBJ" "$ART"

# Engine sources, platform files for Windows left out; the fuzz backends
# that some targets link besides them.
SOURCES=()
for src in engine/*.cpp engine/serial/*.cpp engine/image/*.cpp engine/nxp/*.cpp; do
  case "$src" in *_win32.cpp) continue ;; esac
  SOURCES+=("$src")
done
BACKENDS=()
for target in "${TARGETS[@]}"; do
  backend="$(sed -n 's|^// fuzz-backend: *\([A-Za-z0-9_]*\).*|\1|p' "$target" | head -1)"
  if [ -n "$backend" ] && [[ " ${BACKENDS[*]-} " != *" fuzz/$backend.cpp "* ]]; then
    BACKENDS+=("fuzz/$backend.cpp")
  fi
done

# An object is rebuilt when it or one of the files it includes is newer.
stale() {
  local obj="$1" dep="$2" file
  [ -f "$obj" ] && [ -f "$dep" ] || return 0
  for file in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$dep"); do
    [ "$file" -nt "$obj" ] && return 0
  done
  return 1
}

object_of() { echo "$OBJ/$(echo "$1" | tr '/' '_').o"; }

compile_failed=0
OBJECTS=()
pids=()
for src in "${SOURCES[@]}" "${BACKENDS[@]}"; do
  obj="$(object_of "$src")"
  case "$src" in fuzz/*) ;; *) OBJECTS+=("$obj") ;; esac
  if stale "$obj" "$obj.d"; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -MMD -MF "$obj.d" -c "$src" -o "$obj" &
    pids+=($!)
    if ((${#pids[@]} >= 2)); then
      wait "${pids[0]}" || compile_failed=1
      pids=("${pids[@]:1}")
    fi
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || compile_failed=1; done
if ((compile_failed)); then
  echo "test-fuzz: the engine does not build for fuzzing" >&2
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}"

status=0
for target in "${TARGETS[@]}"; do
  name="$(basename "$target" .cpp)"
  exe="$OUT/$name"
  backend="$(sed -n 's|^// fuzz-backend: *\([A-Za-z0-9_]*\).*|\1|p' "$target" | head -1)"
  LINK=("${OBJECTS[@]}")
  if [ -n "$backend" ]; then
    LINK+=("$(object_of "fuzz/$backend.cpp")")
  fi
  if ! "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$target" "${LINK[@]}" -lpthread -o "$exe"; then
    echo "$name: BUILD FAILED"
    status=1
    continue
  fi

  # The corpus grows during the run; the seeds in the tree stay as they are.
  # The run's working directory is temporary too, so nothing it writes lands
  # in the tree.
  work="$(mktemp -d)"
  mkdir -p "$work/corpus" "$work/cwd"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/corpus/"; fi
  log="$OUT/$name.log"
  rc=0
  (cd "$work/cwd" && "$exe" -max_total_time="$SECONDS_EACH" -timeout=25 -print_final_stats=1 \
     -artifact_prefix="$ART/$name-" "$work/corpus") >"$log" 2>&1 || rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if ((rc == 0)); then
    echo "$name: ${execs:-?} executions in ${SECONDS_EACH} s, no finding"
  else
    echo "$name: FAILED (exit $rc) after ${execs:-?} executions; log $log"
    tail -40 "$log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
