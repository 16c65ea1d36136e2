#!/usr/bin/env bash
# Runs every test of the project: each leg builds what it needs in its own
# build folder and runs its tests. Exits non-zero when any leg fails.
#
#   scripts/test_all.sh            every leg
#   scripts/test_all.sh linux asan only the named legs
set -u
cd "$(dirname "$0")/.."

failed=()
skipped=()

leg_linux() {
  cmake --preset default && cmake --build --preset default && ctest --preset default
}

leg_asan() {
  cmake --preset asan && cmake --build --preset asan && ctest --preset asan
}

all_legs=(linux asan)
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=("${all_legs[@]}")

for leg in "${legs[@]}"; do
  echo "=== leg: $leg"
  if ! "leg_$leg"; then
    failed+=("$leg")
  fi
done

[ ${#skipped[@]} -eq 0 ] || echo "=== skipped legs: ${skipped[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "=== FAILED legs: ${failed[*]}"
  exit 1
fi
echo "=== all legs passed: ${legs[*]}"
