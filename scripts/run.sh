#!/usr/bin/env bash
# Installs what is missing, builds when needed, and starts the connector with
# the arguments given.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/bootstrap.sh" run
"$top/scripts/build.sh" >/dev/null
exec "$top/build/nuvra-connector" "$@"
