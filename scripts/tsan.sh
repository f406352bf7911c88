#!/usr/bin/env bash
# Runs the server, HTTP, client and agent tests under ThreadSanitizer, in a
# build directory of their own (default build-tsan). Prints each binary's
# result and the number of ThreadSanitizer reports; fails when any test fails
# or any report is printed.
#
# Two cases are left out because the sanitizer changes what they measure: the
# client's refusal of a body length near 2^62 bytes (the sanitizer's allocator
# aborts instead of failing the allocation) and the hostile-client test's
# bounds on resident memory (the sanitizer's shadow memory counts as the
# server's own).
#
# Usage: scripts/tsan.sh [build-dir]
set -uo pipefail
dir=${1:-build-tsan}
cd "$(dirname "$0")/.."
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null || exit 1
ninja -C "$dir" server_test http_test vornax_test agent_test || exit 1
status=0
run() {  # binary [gtest filter]
  local log
  log=$(mktemp)
  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" "$dir/tests/$1" \
    --gtest_filter="${2:-*}" >"$log" 2>&1
  local rc=$? reports
  reports=$(grep -c 'WARNING: ThreadSanitizer' "$log")
  echo "$1: exit $rc, $reports ThreadSanitizer reports; $(grep -E '^\[  (PASSED|FAILED)  \]' "$log" | head -1)"
  if [ "$rc" != 0 ] || [ "$reports" != 0 ]; then
    grep -A30 -E 'WARNING: ThreadSanitizer|\[  FAILED  \]' "$log" | head -80
    status=1
  fi
  rm -f "$log"
}
run http_test
run agent_test
run vornax_test '-HttpClientTest.BrokenRepliesAreErrors'
run server_test '-HostileClientTest.AttacksAreRefusedWithinBoundedMemoryWhileOthersAreServed'
exit $status
