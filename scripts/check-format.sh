#!/usr/bin/env bash
# Fails, naming the place, when clang-format (with the repository's
# .clang-format) would change a tracked C++ file. Run by `make test` before the
# build; fix with `clang-format -i <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing: run scripts/deps.sh" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z -- '*.cpp' '*.h'; }
else
  list() { find src tests bench examples \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null; }
fi
if ! list | xargs -0 -r -n 16 -P "$(nproc)" clang-format --dry-run -Werror; then
  echo "check-format: files above differ from the repository's clang-format style" >&2
  exit 1
fi
