#!/usr/bin/env bash
# Configures and builds everything (program, tests, benchmarks) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
