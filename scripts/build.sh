#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configure and build the native tree in DIR.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$1"; shift
cmake -S "$ROOT" -B "$DIR" -G Ninja "$@" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
