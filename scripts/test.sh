#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: every test
# program, then those that need no browser engine once more, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a memory fault fails;
# then those of the service, the index and the index tool, whose threads
# share data, built with ThreadSanitizer, so a data race fails; last, the
# Debian package is built and checked (scripts/package.sh).
#
# The tests run side by side, a job per core (tests/CMakeLists.txt names those
# that take turns). While the first tests run, the sanitizer build goes on at
# the lowest priority: the tests leave a core idle much of the time (waiting
# for windows, child programs and servers), and it takes nothing they want.
# The ThreadSanitizer build goes on the same way beside the sanitizer tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/install-deps.sh
bash scripts/build.sh
cmake --preset sanitize >/dev/null
cmake --preset tsan >/dev/null

log=$(mktemp)
builder=
# If this script ends early, the whole build (ninja and the compilers) ends too.
trap '[ -z "$builder" ] || kill -- -"$builder" 2>/dev/null || true; rm -f "$log"' EXIT

# Builds a preset at the lowest priority in the background, in a process
# group of its own, whose id is its process id.
start_build() {
    set -m
    nice -n 19 cmake --build --preset "$1" --parallel "$jobs" >"$log" 2>&1 &
    builder=$!
    set +m
}
# Waits for that build and shows what it wrote; a failed build ends the run.
finish_build() {
    echo "== $1"
    local built=0
    wait "$builder" || built=$?
    builder=
    cat "$log"
    [ "$built" -eq 0 ] || exit "$built"
}

start_build sanitize
ctest --preset default --parallel "$jobs" "$@"
finish_build "sanitizer build (preset sanitize)"
start_build tsan
ctest --preset sanitize --parallel "$jobs" "$@"
finish_build "ThreadSanitizer build (preset tsan)"
ctest --preset tsan --parallel "$jobs" "$@"
# The Debian package of the default build: lintian, menu entry and AppStream checks.
bash scripts/package.sh build
