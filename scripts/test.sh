#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: every test
# program, then those that need no browser engine once more, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a memory fault fails;
# last, the Debian package is built and checked (scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --preset default "$@"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize "$@"
# The Debian package of the default build: lintian, menu entry and AppStream checks.
bash scripts/package.sh build
