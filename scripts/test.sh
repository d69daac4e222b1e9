#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh              normal build (build/), then the one-command
#                                demo (scripts/demo.sh --auto and its clean
#                                end, in build-demo/)
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build (build-asan/),
#                                then each fuzz target for a bounded time
#   scripts/test.sh --tsan       ThreadSanitizer build (build-tsan/)
#   scripts/test.sh --fuzz [--seconds N] [TARGET...]
#                                only the fuzz targets (scripts/fuzz.sh)
#   scripts/test.sh --real-opencode
#                                normal build, then only the lane with a
#                                released OpenCode (scripts/real_opencode.sh;
#                                skipped when npm cannot reach its registry)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
if [ "${1:-}" = "--fuzz" ]; then
  shift
  exec scripts/fuzz.sh "$@"
fi
if [ "${1:-}" = "--real-opencode" ]; then
  scripts/build.sh
  exec scripts/real_opencode.sh build
fi
mode=()
dir=build
case "${1:-}" in
  --sanitize)
    mode=(--sanitize)
    dir=build-asan
    ;;
  --tsan)
    mode=(--tsan)
    dir=build-tsan
    ;;
esac
scripts/build.sh "${mode[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One job more than the cores: the soak, which starts first, holds one for
# minutes while it mostly waits.
(cd "$dir" && ctest -j"$(( $(nproc) + 1 ))" --output-on-failure --timeout 300)

if [ ${#mode[@]} -eq 0 ]; then
  # The system's interpreter: a version manager's shim earlier on the PATH
  # is slow to start.
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  "$py" -B tests/demo/demo_test.py -v
elif [ "$dir" = build-asan ]; then
  scripts/fuzz.sh
fi
