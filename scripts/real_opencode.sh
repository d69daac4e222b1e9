#!/usr/bin/env bash
# The test lane with a released OpenCode: installs the npm package
# opencode-linux-x64 at a pinned version into build/real-opencode/ (kept
# between runs; never into the system), then runs the lane's tests against
# it. When npm cannot reach its registry the lane is skipped with a line
# that says so, and the script ends with status 0.
#   scripts/real_opencode.sh [BUILD_DIR]      BUILD_DIR defaults to build
set -euo pipefail
cd "$(dirname "$0")/.."

readonly package=opencode-linux-x64
readonly version=1.18.34
build=${1:-build}
dest=$build/real-opencode
exe=$dest/node_modules/$package/bin/opencode

if [ ! -x "$exe" ] || [ "$(cat "$dest/.installed" 2>/dev/null)" != "$version" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "SKIP real OpenCode lane: npm is not installed"
    exit 0
  fi
  if ! timeout 30 npm ping >/dev/null 2>&1; then
    echo "SKIP real OpenCode lane: npm cannot reach its registry"
    exit 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  # A folder of its own with an empty package.json keeps npm from looking
  # for a project further up.
  echo '{"private": true}' >"$dest/package.json"
  npm install --prefix "$dest" --no-save --no-audit --no-fund \
    --ignore-scripts "$package@$version" >/dev/null
  [ -x "$exe" ] || { echo "real OpenCode lane: $exe missing after install" >&2; exit 1; }
  echo "$version" >"$dest/.installed"
fi

py=/usr/bin/python3
[ -x "$py" ] || py=python3
export REAL_OPENCODE=$PWD/$exe
export HOST_SERVICE=$PWD/$build/host_service.py
export CONNECTOR=$PWD/$build/nuvra-connector
test=(timeout 300 "$py" -B tests/real_opencode/real_opencode_test.py -v)

# Only loopback: a network namespace of its own where the system allows one
# (the user keeps their own id inside it); otherwise OpenCode's own switches,
# set by the tests, keep it off the network.
uid=$(id -u)
gid=$(id -g)
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -rn sh -c 'ip link set lo up' 2>/dev/null; then
  echo "real OpenCode lane: in a network namespace with only loopback"
  unshare -rn sh -c 'u=$1 g=$2; shift 2; ip link set lo up &&
    exec unshare --user --map-user="$u" --map-group="$g" "$@"' \
    sh "$uid" "$gid" "${test[@]}"
else
  echo "real OpenCode lane: no network namespace here; OpenCode's own switches keep it offline"
  "${test[@]}"
fi
