#!/usr/bin/env bash
# Runs every benchmark under bench/ and prints its figures.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in bench/*.sh; do
  case "$(basename "$b")" in run.sh | lib.sh) continue ;; esac
  echo "== $b"
  bash "$b" "$build"
done
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $exe"
  "$exe"
done
