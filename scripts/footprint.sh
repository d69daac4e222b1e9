#!/usr/bin/env bash
# Measures the connector's idle footprint online: CPU per hour, context
# switches per minute, memory, threads and TLS handshakes.
#   scripts/footprint.sh [minutes]     (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh >/dev/null
exec /usr/bin/python3 bench/idle_footprint.py --minutes "${1:-10}" --build build
