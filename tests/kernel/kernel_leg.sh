#!/usr/bin/env bash
# The kernel leg: the tests whose answers the kernel decides, run on a
# Debian kernel booted in a QEMU guest (tests/kernel/README.md).
#
#   tests/kernel/kernel_leg.sh [6.1 | 6.12 | PACKAGE]
#
# Installs QEMU and busybox-static when missing, downloads and unpacks the
# kernel package once per machine (setup.sh), builds the default tree and a
# static portcheck, boots the kernel and runs guest_tests.sh there. Exits
# non-zero when a test fails and when the guest cannot be booted or cannot
# run the tests, saying why; never passes without having run them.
set -uo pipefail
cd "$(dirname "$0")/../.."
here=tests/kernel
kernel=${1:-6.1}

fail() { echo "kernel leg: FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root (QEMU's 9p export of / and the guest's tests run as root)"
kernel_dir=$("$here/setup.sh" "$kernel" | tail -n 1) ||
  fail "cannot set up kernel $kernel (QEMU, busybox-static or the kernel package could not be installed; see above)"
[ -d "$kernel_dir" ] || fail "setup gave no kernel folder"

# The tree the guest runs, and the static binary as the release ships it.
cmake --preset default >/dev/null && cmake --build --preset default || fail "the default build"
# Configured afresh each time: a tree left by another commit may not build.
rm -rf build-kernel-static
cmake --preset release -B build-kernel-static -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null &&
  cmake --build build-kernel-static --config Release ||
  fail "the static build"

out=$(mktemp -d /tmp/portcheck-kernel-leg.XXXXXX)
start=$(date +%s)
KVM_OUT=$out KVM_TIMEOUT=${KVM_TIMEOUT:-1800} "$here/run_on_kernel.sh" "$kernel_dir" \
  "$here/guest_tests.sh" build build-kernel-static/portcheck
status=$?
echo "kernel leg: kernel $kernel ($(basename "$kernel_dir")), $(( $(date +%s) - start )) s in the guest, status $status"
case $status in
  0) rm -rf "$out"; exit 0 ;;
  124) fail "the guest ran out of time (KVM_TIMEOUT); its console in $out/console.log" ;;
  125) fail "the guest could not be booted or could not run the tests: $(cat "$out/init-failed" 2>/dev/null || echo 'see') $out/console.log" ;;
  *) fail "tests failed on kernel $kernel (output in $out/output.log)" ;;
esac
