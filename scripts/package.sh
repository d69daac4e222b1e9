#!/usr/bin/env bash
# Makes the Debian package build-package/nuvra-connector_0.6.1_amd64.deb
# from a clean build of the shipped program (no tests, no benchmarks), with
# Debian's hardening flags, and prints its path on standard output (the
# build's progress goes to standard error). Needs dpkg-dev
# (dpkg-buildflags, dpkg-shlibdeps); scripts/bootstrap.sh installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-package
rm -rf "$dir"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
# Installing needs only what the package holds, not the tools beside it.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNUVRA_BUILD_TESTS=OFF -DNUVRA_BUILD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j"${NUVRA_JOBS:-2}" --target nuvra-connector \
  host_service manpage package_changelog >&2
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$dir/nuvra-connector_0.6.1_amd64.deb"
[ -f "$deb" ] || { echo "o pacote não foi gerado" >&2; exit 1; }
echo "$deb"
