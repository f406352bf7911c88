#!/usr/bin/env bash
# Crash test of the durable blackboard, many times over: the real server with
# a data directory is killed with SIGKILL at random moments under three
# concurrent writers and two uploaders, restarted, and every acknowledged post
# and object checked (present and byte-identical) and every stored one whole.
# The same test runs a few rounds in `make test`; here it runs KILLS rounds.
#
# Usage: bench/crash.sh [build-dir]   KILLS=rounds (default 200)
# Prints the figures; never fails a build.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
test_bin="$build/tests/durable_test"
if [ ! -x "$test_bin" ]; then
  echo "crash: $test_bin not built; skipped"
  exit 0
fi
kills=${KILLS:-200}
start=$(date +%s)
out=$(VESK_CRASH_ROUNDS=$kills "$test_bin" \
  --gtest_filter='DurableServerTest.NothingAcknowledgedIsLostWhenKilledUnderLoad' 2>&1)
status=$?
end=$(date +%s)
printf "%s\n" "$out" | grep -E "crash rounds:|lost|changed|not what was sent|Failure" | head -20
if [ $status -eq 0 ]; then
  echo "crash: $kills kills in a row, nothing acknowledged lost ($((end - start)) s)"
else
  echo "crash: FAILED within $kills kills ($((end - start)) s); see above"
fi
