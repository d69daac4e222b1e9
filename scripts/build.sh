#!/usr/bin/env bash
# Configures and builds the connector.
#   scripts/build.sh              normal build in build/
#   scripts/build.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   scripts/build.sh --tsan       ThreadSanitizer build in build-tsan/
#   scripts/build.sh --fuzz       libFuzzer targets in build-fuzz/
# The normal build uses the system's compiler (GCC on Debian); the other
# three clang 16, which compiles the sanitizers' instrumented code in about
# half the time GCC takes (a test unit under AddressSanitizer: 8.7 s
# instead of 22.7).
# Extra arguments after the mode go to CMake's configure step
# (e.g. -DNUVRA_CENTRAL_ORIGIN=https://127.0.0.1:8443).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    flags+=(-DNUVRA_SANITIZE=ON -DNUVRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
            -DCMAKE_CXX_COMPILER=clang++-16)
    shift
    ;;
  --tsan)
    dir=build-tsan
    flags+=(-DNUVRA_TSAN=ON -DNUVRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
            -DCMAKE_CXX_COMPILER=clang++-16)
    shift
    ;;
  --fuzz)
    dir=build-fuzz
    # Each of the library's units alone here: the other builds compile
    # them in batches, where one unit's missing include goes unseen.
    flags+=(-DNUVRA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
            -DCMAKE_BUILD_TYPE=Debug -DNUVRA_UNITY_BUILD=OFF)
    shift
    ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$dir"
