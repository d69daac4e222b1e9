#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh              normal build (build/)
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build (build-asan/),
#                                then each fuzz target for a bounded time
#   scripts/test.sh --fuzz [--seconds N] [TARGET...]
#                                only the fuzz targets (scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
if [ "${1:-}" = "--fuzz" ]; then
  shift
  exec scripts/fuzz.sh "$@"
fi
mode=()
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  mode=(--sanitize)
  dir=build-asan
fi
scripts/build.sh "${mode[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300)
if [ "$dir" = build-asan ]; then
  scripts/fuzz.sh
fi
