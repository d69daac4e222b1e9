#!/usr/bin/env bash
# Installs the Debian packages that one use of this tree needs. Idempotent:
# installs only what is missing. Runs apt-get as root directly, otherwise
# through sudo.
#
#   scripts/bootstrap.sh [test]   everything: building, running, the whole
#                                 test suite (browser, virtual display,
#                                 dialogs, clang for the sanitizer builds
#                                 and the fuzz targets)
#   scripts/bootstrap.sh run      building build/ (its tests and benchmarks
#                                 included) and running the connector
#   scripts/bootstrap.sh demo     building the demo (no tests) and running
#                                 it: no browser, display or clang
set -euo pipefail

# Building the connector, the local central and the OpenCode stand-in.
build=(
  g++ cmake ninja-build ccache pkg-config python3 openssl ca-certificates
  libcurl4-openssl-dev libssl-dev libsimdjson-dev libutf8proc-dev
  libcpp-httplib-dev libsqlite3-dev
)
# build/ builds its unit tests and benchmarks with the program.
build_tests=(libgtest-dev libgmock-dev libbenchmark-dev)
# The connector's dialogs on a desktop.
desktop=(zenity)
# The browser, display, dialog and fuzz tests.
test_only=(
  git procps xvfb xdotool xauth
  chromium chromium-driver python3-selenium
  # The model test of the connector's life across runs (tests/lifecycle).
  python3-hypothesis
  clang-16 libclang-rt-16-dev
  # The Debian package and its checks: scripts/package.sh and the package test.
  dpkg-dev lintian desktop-file-utils mandoc
  # Its start-at-login check: a private network (ip) and namespaces (unshare).
  iproute2 util-linux
  # systemd-analyze, which checks the user unit of start at login.
  systemd
  # The macOS build's check (scripts/test.sh --macos): LLVM's object tools
  # read the executable's Mach-O headers.
  llvm-16
)
# The macOS build fetches its toolchain with npm. A Node.js from elsewhere
# (NodeSource's, which carries its own npm) counts: Debian's npm would
# conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  test_only+=(npm)
fi

case "${1:-test}" in
  demo) packages=("${build[@]}") ;;
  run) packages=("${build[@]}" "${build_tests[@]}" "${desktop[@]}") ;;
  test)
    packages=("${build[@]}" "${build_tests[@]}" "${desktop[@]}"
              "${test_only[@]}")
    ;;
  *)
    echo "uso: scripts/bootstrap.sh [run | demo | test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Instalando pacotes: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
