#!/usr/bin/env bash
# Makes the Debian package build-package/nuvra-connector_0.6.1_amd64.deb
# from a clean build of the shipped program (no tests, no benchmarks), with
# Debian's hardening flags, and prints its path on standard output (the
# build's progress goes to standard error). Needs dpkg-dev
# (dpkg-buildflags, dpkg-shlibdeps); scripts/bootstrap.sh installs it.
#
# It compiles as the normal build does (RelWithDebInfo: -O2 -g, with the
# hardening flags that CMakeLists.txt gives the library and the program in
# every optimised build), as Debian builds its packages (CPack strips the
# program), so that after a normal build ccache has every object: only the
# link flags come from dpkg-buildflags, and flags from the caller's
# environment are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-package
rm -rf "$dir"
unset CXXFLAGS CPPFLAGS
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export LDFLAGS
# Installing needs only what the package holds, not the tools beside it.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVRA_BUILD_TESTS=OFF -DNUVRA_BUILD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j"${NUVRA_JOBS:-2}" --target nuvra-connector \
  host_service manpage package_changelog >&2
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$dir/nuvra-connector_0.6.1_amd64.deb"
[ -f "$deb" ] || { echo "o pacote não foi gerado" >&2; exit 1; }
echo "$deb"
