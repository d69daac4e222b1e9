#!/usr/bin/env bash
# Checks the download for macOS users that scripts/build-macos.sh --package
# made: one folder named as the archive, holding the executable as built
# and the agent host script as the tree has it, both executable, nothing
# else.
#   tests/macos/check_download.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?uso: tests/macos/check_download.sh BUILD_DIR}
version=$(sed -n 's/^project(nuvra_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=nuvra-connector-$version-macos-x86_64
archive=$build/$name.tar.gz
if [ ! -f "$archive" ]; then
  echo "check-download: $archive is missing" >&2
  exit 1
fi
listing=$(tar -tvzf "$archive" | awk '{print $1, $6}' | sort)
echo "$archive:"
printf '%s\n' "$listing" | sed 's/^/  /'
want=$(printf '%s\n' "drwxr-xr-x $name/" "-rwxr-xr-x $name/host_service.py" \
                     "-rwxr-xr-x $name/nuvra-connector" | sort)
status=0
if [ "$listing" != "$want" ]; then
  echo "check-download: the archive holds other files or modes than:" >&2
  printf '%s\n' "$want" | sed 's/^/  /' >&2
  status=1
fi
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked"
if ! cmp -s "$unpacked/$name/nuvra-connector" "$build/nuvra-connector"; then
  echo "check-download: the archive's executable is not the one built" >&2
  status=1
fi
if ! cmp -s "$unpacked/$name/host_service.py" agent/host_service.py; then
  echo "check-download: the archive's host_service.py is not the tree's" >&2
  status=1
fi
exit $status
