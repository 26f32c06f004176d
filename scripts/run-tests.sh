#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test headless.
# GUI tests get an Xvfb server each through CTest; the rest need no display.
set -euo pipefail
cd "$(dirname "$0")/.."
phase() { printf '\n=== run-tests: %s (at %ds) ===\n' "$1" "$SECONDS"; }

phase "dependencies"
bash scripts/install-deps.sh
jobs=$(nproc)

phase "plain build"
bash scripts/build.sh
phase "plain tests"
(cd build && ctest --output-on-failure -j "$jobs" -LE corpus)
# Every readable model of assimp-testmodels through every writer, read back
# by us and by Assimp, glTF outputs through the validator: its shards keep
# every core busy for a few minutes.
phase "corpus round trip"
corpus_start=$SECONDS
(cd build && ctest --output-on-failure -j "$jobs" -L corpus)
printf 'run-tests: the corpus round trip took %ds\n' "$((SECONDS - corpus_start))"

# The library and the tools again under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer: ownership mistakes show up here, not in the plain build.
phase "sanitizer build"
BUILD_DIR=build-asan bash scripts/build.sh -DSCENE_SANITIZE=ON -DSCENE_BUILD_GUI=OFF \
  -DCMAKE_BUILD_TYPE=Debug
phase "sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$PWD/../tests/lsan.supp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L 'library|gl')
phase "all passed"
