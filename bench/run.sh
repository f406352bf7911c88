#!/usr/bin/env bash
# Runs every benchmark under bench/ and prints its figures.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in bench/*.sh; do
  [ "$(basename "$b")" = run.sh ] && continue
  echo "== $b"
  bash "$b" "$build"
done
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $exe"
  "$exe"
done
