#!/usr/bin/env bash
# Checks the lock contracts of the source with clang's thread-safety analysis:
# every translation unit of src/ is compiled by clang (syntax only, so it takes
# a fraction of a build) with -Wthread-safety as an error. A member marked
# GUARDED_BY(mu) used without mu held, a REQUIRES(mu) function called without
# it, or a lock taken twice fails the check. Reads the compile commands of a
# build directory configured by CMake (default build).
#
# Usage: scripts/thread-safety.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
db="$dir/compile_commands.json"
[ -f "$db" ] || { echo "thread-safety: no $db (configure the build first)" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "thread-safety: clang++ is missing (scripts/deps.sh test)" >&2; exit 2; }
python3 - "$db" "$PWD/src/" <<'PY' | xargs -0 -n 1 -P "$(nproc)" bash -c 'eval "$0"'
import json, shlex, sys
db, src = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    if not entry["file"].startswith(src):
        continue
    args = shlex.split(entry["command"])
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a.startswith("-W"):
            continue  # only the analysis speaks here
        keep.append(a)
    cmd = ["clang++", "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
           "-Wno-unknown-warning-option"] + keep + [entry["file"]]
    sys.stdout.write("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(cmd) + "\0")
PY
echo "thread-safety: clean"
