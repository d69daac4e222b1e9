#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the
# connector need. Idempotent: installs only what is missing. Runs apt-get as
# root directly, otherwise through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git python3 openssl ca-certificates
  libcurl4-openssl-dev libssl-dev libsimdjson-dev libutf8proc-dev
  libcpp-httplib-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb zenity xdotool xauth
  chromium chromium-driver python3-selenium procps
  clang-16 libclang-rt-16-dev
  # The Debian package and its checks: scripts/package.sh and the package test.
  dpkg-dev lintian desktop-file-utils mandoc
)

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
