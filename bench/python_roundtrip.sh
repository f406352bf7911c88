#!/usr/bin/env bash
# Python client round trip: one agent posts, another's listen_for returns it.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
/usr/bin/python3 bench/python_roundtrip.py "$build" 300
