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

# The Windows exe, cross-built with mingw-w64: the records of the Windows
# headers checked against our Linux declarations (a compile on each side),
# the exe read back (64-bit console, system DLLs only, asInvoker manifest),
# then runs under Wine in a throwaway prefix. Without the cross compiler or
# Wine the leg says so and is skipped, except in CI (CI=true), where that is
# a failure.
windows_tools=(x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres wine wineserver python3)
leg_windows() {
  local tool missing=()
  for tool in "${windows_tools[@]}"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "windows: not installed: ${missing[*]}" \
      "(Debian packages g++-mingw-w64-x86-64 wine wine64 python3; .ci/run installs them)"
    if [ "${CI:-}" = true ]; then
      echo "windows: CI=true, a missing tool fails the leg"
      return 1
    fi
    echo "windows: SKIPPED"
    skipped+=("windows (not installed: ${missing[*]})")
    return 0
  fi
  cmake --preset windows && cmake --build --preset windows &&
    g++ -std=c++17 -fsyntax-only -Isrc tests/windows/record_layout_check.cc &&
    python3 tests/windows/check_pe.py build-windows/portcheck.exe &&
    python3 tests/windows/wine_test.py build-windows
}

# The benchmark's harness at a tiny size: it sets up its endpoints and idle
# processes, checks that portcheck, ss, lsof and psutil give the same answer,
# runs each timed command once and prints the tables. Timings are not judged.
leg_bench_smoke() {
  bench/run.sh --smoke
}

all_legs=(linux asan windows bench_smoke)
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
