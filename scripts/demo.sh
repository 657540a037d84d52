#!/usr/bin/env bash
# The main job: build, then show the console engine's usage text.
# (Replaced by the full demo update against the simulated device.)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/build.sh build
./build/console/zozededa || true
