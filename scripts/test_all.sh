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

# Every exit path under valgrind memcheck with full leak checking, any leak
# kind an error: the unit tests (usage, 1/2/3, 0, 10/20/30 and each 65535
# against the scripted platform), the Linux adapter's readers and filter
# and its table reads on this machine (both families, shared sockets,
# threads, a run short of descriptors, a /proc that cannot be read; children
# the tests fork end with _exit and are not judged), and the built binary as
# the reliability tests run it on this machine (usage, 1/2/3, 0, 10/20/30).
# The owner name tests stay out: under valgrind the running executable is
# valgrind's own.
memcheck=(valgrind -q --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all
          --error-exitcode=99)
leg_valgrind() {
  cmake --preset valgrind && cmake --build --preset valgrind &&
    "${memcheck[@]}" build-valgrind/tests/unit_tests &&
    "${memcheck[@]}" build-valgrind/tests/linux_parser_tests &&
    "${memcheck[@]}" --child-silent-after-fork=yes build-valgrind/tests/linux_machine_tests \
      --gtest_filter='BlockTableTest.*:ForEachEntryTest.*:ProcAnswerTest.*:FewDescriptorsTest.*:ThreadHolderTest.*' &&
    PORTCHECK_TEST_RUNNER="${memcheck[*]}" \
      build-valgrind/tests/reliability_tests --gtest_filter='RealBinaryTest.*'
}

# Each libFuzzer target for FUZZ_SECONDS (30 by default) from its seeds in
# tests/fuzz/corpus/; what it finds is kept in build-fuzz/run/, the seeds
# are only read.
fuzz_targets=(command_line diag_datagram socket_link exe_name)
leg_fuzz() {
  cmake --preset fuzz && cmake --build --preset fuzz || return 1
  local seconds=${FUZZ_SECONDS:-30} work=build-fuzz/run status=0 target log
  for target in "${fuzz_targets[@]}"; do
    rm -rf "${work:?}/$target" "$work/$target-"* && mkdir -p "$work/$target"
    log="$work/$target.log"
    if build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
         -artifact_prefix="$work/$target-" "$work/$target" "tests/fuzz/corpus/$target" \
         >"$log" 2>&1; then
      echo "fuzz_$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" |
        grep -o '[0-9]*$') executions in ${seconds} s, nothing found"
    else
      status=1
      echo "fuzz_$target: FOUND A FAULT, input kept as $(ls "$work/$target-"* 2>/dev/null)"
      grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5
    fi
  done
  return $status
}

# A short run of scripts/churn_stress.sh: a foreign IPv4 listener and a
# foreign dual-stack one in the blocks under loopback churn; no run may miss
# either. The documented run makes 300 runs.
leg_churn() {
  scripts/churn_stress.sh 50
}

# Returns 0 when every tool named after the leg and the packages that bring
# them is on PATH. Otherwise says what is missing and returns 1, after
# marking the leg skipped, except in CI (CI=true), where a missing tool fails
# the leg (returns 2).
#   have_tools LEG "PACKAGES" TOOL...
have_tools() {
  local leg=$1 packages=$2 tool missing=()
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$leg: not installed: ${missing[*]} (Debian packages $packages; .ci/run installs them)"
  if [ "${CI:-}" = true ]; then
    echo "$leg: CI=true, a missing tool fails the leg"
    return 2
  fi
  echo "$leg: SKIPPED"
  skipped+=("$leg (not installed: ${missing[*]})")
  return 1
}

# The Windows exe, cross-built with mingw-w64: the records of the Windows
# headers checked against our Linux declarations (a compile on each side),
# the exe read back (64-bit console, system DLLs only, asInvoker manifest,
# the project's version in its version resource), then runs under Wine in a
# throwaway prefix; a copy signed with a throwaway certificate is verified
# and run under Wine too; a short churn run under Wine
# (scripts/wine_churn.py --short) must not answer 65535 (or time out) more
# than once in 20 runs, nor anything but 10. The checksum of the exe that
# passed is kept next to it (portcheck.exe.tested) for the package leg.
leg_windows() {
  have_tools windows "g++-mingw-w64-x86-64 wine wine64 python3 osslsigncode openssl" \
    x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres wine wineserver python3 osslsigncode openssl
  case $? in 1) return 0 ;; 2) return 1 ;; esac
  rm -f build-windows/portcheck.exe.tested
  cmake --preset windows && cmake --build --preset windows &&
    g++ -std=c++17 -fsyntax-only -Isrc/windows tests/windows/record_layout_check.cc &&
    python3 tests/windows/check_pe.py build-windows/portcheck.exe &&
    python3 tests/windows/wine_test.py build-windows &&
    python3 tests/windows/signing_test.py build-windows &&
    python3 scripts/wine_churn.py --short &&
    sha256sum build-windows/portcheck.exe >build-windows/portcheck.exe.tested
}

# What is shipped, after the windows leg (whose exe goes into the zip; the
# leg records the checksum of the exe it tested):
#   - the release preset builds the tool alone (BUILD_TESTING off), and
#     GoogleTest is hidden from that configure, so that it shows the tool
#     needs nothing but a compiler and CMake;
#   - a system that is neither Linux nor Windows gets the one configure error;
#   - scripts/package.sh makes dist/ (from a tree with uncommitted changes
#     too, its binaries then marked "modified"), and tests/package/package_test.sh checks
#     it on this machine (dpkg -i and -r, man, lintian, mandoc, the static
#     tarball's binary in an empty chroot, alone and in namespaces of its own
#     as in a container, and under the end-to-end and reliability suites of
#     the default build, the RPM under rpmlint and installed, run and removed
#     with rpm --root, the zip's exe, the version string in every binary, the
#     links between the documents in each package) and the cmake --install
#     tree;
#   - tests/package/reproducible_test.sh builds the packages again in a
#     second clone and in an export (git archive) elsewhere and finds the
#     same bytes, and sees scripts/package.sh refuse uncommitted changes;
#   - tests/package/shell_case_test.sh runs the shell `case` of docs/linux.md
#     against stand-ins for every answer, a missing and a killed portcheck.
leg_package() {
  have_tools package \
    "dpkg-dev lintian mandoc man-db g++-mingw-w64-x86-64 python3 file util-linux ansible-core rpm rpmlint" \
    dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian mandoc man x86_64-w64-mingw32-g++ \
    x86_64-w64-mingw32-windres python3 file unshare ansible-playbook rpm rpmbuild rpmlint
  case $? in 1) return 0 ;; 2) return 1 ;; esac
  cmake --preset release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON && cmake --build --preset release ||
    return 1
  local other_system=build-release/other-system error
  rm -rf "$other_system"
  cmake -S . -B "$other_system" -DCMAKE_SYSTEM_NAME=FreeBSD >"$other_system.log" 2>&1 &&
    { echo "package: a configure for FreeBSD succeeded"; return 1; }
  error=$(tr -s ' \n' ' ' <"$other_system.log" |
    grep -o 'portcheck builds for Linux and Windows only: there is no platform layer for FreeBSD')
  if [ -z "$error" ]; then
    echo "package: a configure for FreeBSD did not stop with the platform error:"
    cat "$other_system.log"
    return 1
  fi
  echo "package: a configure for FreeBSD stops: $error"
  rm -rf "$other_system" "$other_system.log"
  cmake --preset default && cmake --build --preset default --target e2e_tests reliability_tests &&
    scripts/package.sh --allow-uncommitted || return 1
  local status=0
  tests/package/package_test.sh || status=1
  tests/package/reproducible_test.sh || status=1
  tests/package/shell_case_test.sh || status=1
  return $status
}

# The example installers around the Windows exe, each run silently under
# Wine in a throwaway prefix for several instance settings: free ports
# install, overlapping ports, a held port and every other answer stop them
# with their message and exit status.
#   - examples/nsis/, built with makensis: as shipped (32-bit stubs, which
#     this machine cannot run) it is built and read back; the same script
#     built with the 64-bit stubs is what runs under wine64;
#   - examples/msi/, the custom action DLL cross-built and the package built
#     with wixl, installed with Wine's msiexec /qn /l*v.
leg_installer() {
  have_tools installer "nsis wixl msitools g++-mingw-w64-x86-64 wine wine64 python3" \
    makensis wixl msiinfo x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres wine wineserver \
    python3
  case $? in 1) return 0 ;; 2) return 1 ;; esac
  cmake --preset windows && cmake --build --preset windows || return 1
  local status=0
  python3 tests/windows/installer_test.py build-windows || status=1
  python3 tests/windows/msi_test.py build-windows || status=1
  return $status
}

# The benchmark's harness in tiny states: it sets up its endpoints, idle
# processes, a busy server and owners sharing a port, checks exactly what
# portcheck, the least-work program, ss, lsof and psutil each report of the
# sockets in a block (IPv4, dual-stack, IPv4-mapped and IPv6-only), runs each
# timed command once and prints the tables. Timings are not judged. Debian's
# python3, which has python3-psutil. It runs in a network namespace of its
# own: the legs before it (the package leg's end-to-end suites) leave
# TIME_WAIT endpoints in the ports it binds for a minute, and it refuses to
# start beside any endpoint there.
leg_bench_smoke() {
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 bench/bench.py --smoke'
}

# The tests whose answers the kernel decides (the dump and its filter, /proc,
# rings, the bind rules, the direct checks with the kernel as judge) on
# Debian 12's own kernel, 6.1, booted under QEMU (tests/kernel/README.md):
# KERNEL_LEG=6.12 (or any Debian linux-image package) for another. Fails,
# saying why, when the guest cannot be booted.
leg_kernel() {
  tests/kernel/kernel_leg.sh "${KERNEL_LEG:-6.1}"
}

all_legs=(linux asan valgrind fuzz churn windows installer package bench_smoke kernel)
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=("${all_legs[@]}")

# Each leg's output is kept too, so that the end of a failed leg's output can
# be shown again beside the summary, where a reader of a long log looks.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
for leg in "${legs[@]}"; do
  echo "=== leg: $leg"
  if ! "leg_$leg" > >(tee "$logs/$leg.log") 2>&1; then
    failed+=("$leg")
  fi
  wait $! 2>/dev/null
done

for leg in "${failed[@]}"; do
  echo "=== the last lines of the failed leg $leg:"
  tail -n 40 "$logs/$leg.log"
done

passed=$((${#legs[@]} - ${#failed[@]} - ${#skipped[@]}))
[ ${#skipped[@]} -eq 0 ] || echo "=== skipped: ${skipped[*]}"
[ ${#failed[@]} -eq 0 ] || echo "=== FAILED: ${failed[*]}"
echo "legs: ${passed} passed, ${#failed[@]} failed, ${#skipped[@]} skipped"
[ ${#failed[@]} -eq 0 ]
