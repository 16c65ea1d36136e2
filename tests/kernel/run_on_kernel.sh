#!/usr/bin/env bash
# Runs a command as root on another Linux kernel, in a QEMU guest that sees
# this machine's files: the whole root read-only, with writes going to the
# guest's memory, so build trees, compilers and tools are at their usual
# paths. The guest has loopback only (no network device) and powers off
# when the command ends.
#
#   tests/kernel/run_on_kernel.sh KERNEL_DIR COMMAND [ARG]...
#
# KERNEL_DIR: a Debian linux-image .deb unpacked with dpkg -x (boot/vmlinuz-*
# and lib/modules/*/), as setup.sh makes it.
# The command runs in the current folder (it must exist on this machine),
# with PATH, HOME=/root and the variables named in KVM_PASS_ENV (space
# separated; CI is always passed). Its output is shown as it comes, and kept
# in $KVM_OUT/output.log.
#
# Exit status: the command's; 124 when KVM_TIMEOUT ran out; 125 when the
# guest did not run it (cannot boot, cannot mount the host).
#
# Settings (environment): KVM_MEM (2G), KVM_SMP (2), KVM_TIMEOUT (seconds,
# 3000), KVM_OUT (a folder for the results, default a new one under /tmp;
# its output.log, rc, console.log), KVM_CACHE (where initramfs images are
# kept, default /var/cache/portcheck-kernels), KVM_APPEND (more kernel arguments).
# Needs /dev/kvm, qemu-system-x86 and busybox-static (tests/kernel/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
kernel_dir=$(cd "$1" && pwd); shift
kernels=("$kernel_dir"/boot/vmlinuz-*)
[ -f "${kernels[0]}" ] || { echo "run_on_kernel: no boot/vmlinuz-* in $kernel_dir" >&2; exit 125; }
kernel=${kernels[0]}
# KVM needs the processor's virtualization (vmx or svm in /proc/cpuinfo); a
# /dev/kvm without it (a paravirtual nested KVM, such as kvm_pvm) may boot a
# stock kernel too slowly to be of use: software emulation (TCG) then.
accel=${KVM_ACCEL:-auto}
if [ "$accel" = auto ]; then
  if [ -w /dev/kvm ] && grep -qw -e vmx -e svm /proc/cpuinfo; then accel=kvm; else accel=tcg; fi
fi
case $accel in
  kvm) accel_args=(-enable-kvm -cpu host) ;;
  tcg) accel_args=(-accel tcg,thread=multi -cpu max) ;;
  *) echo "run_on_kernel: KVM_ACCEL is auto, kvm or tcg" >&2; exit 2 ;;
esac
command -v qemu-system-x86_64 >/dev/null ||
  { echo "run_on_kernel: qemu-system-x86_64 missing (tests/kernel/setup.sh)" >&2; exit 125; }

# The initramfs, built again when the kernel or the builder changed.
cache=${KVM_CACHE:-/var/cache/portcheck-kernels}
mkdir -p "$cache"
key=$( (echo "$kernel"; stat -c '%s %Y' "$kernel"; cat "$here/make_initramfs.sh" "$here/guest_init.sh") |
       sha256sum | cut -c1-16)
initrd=$cache/initramfs-$key.cpio.gz
[ -f "$initrd" ] || "$here/make_initramfs.sh" "$kernel_dir" "$initrd"

out=${KVM_OUT:-$(mktemp -d /tmp/kvm-run.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/rc" "$out/output.log" "$out/init-failed"
{
  echo '#!/bin/sh'
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8'
  for v in CI ${KVM_PASS_ENV:-}; do
    [ -n "${!v+x}" ] && printf 'export %s=%q\n' "$v" "${!v}"
  done
  printf 'cd %q || exit 125\n' "$PWD"
  printf '%q ' "$@"; echo
} >"$out/cmd.sh"

echo "run_on_kernel: $(basename "$kernel") under $accel, results in $out" >&2
start=$(date +%s)
set +e
timeout --kill-after=10 "${KVM_TIMEOUT:-3000}" qemu-system-x86_64 \
  "${accel_args[@]}" -m "${KVM_MEM:-2G}" -smp "${KVM_SMP:-2}" \
  -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 ${KVM_APPEND:-}" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  </dev/null 2>&1 | tee "$out/console.log"
qemu_status=${PIPESTATUS[0]}
set -e
echo "run_on_kernel: guest ran $(( $(date +%s) - start )) s (qemu status $qemu_status)" >&2
if [ "$qemu_status" = 124 ]; then
  echo "run_on_kernel: KVM_TIMEOUT (${KVM_TIMEOUT:-3000} s) ran out" >&2
  exit 124
fi
if [ ! -f "$out/rc" ]; then
  echo "run_on_kernel: the guest did not run the command$( [ -f "$out/init-failed" ] && echo ": $(cat "$out/init-failed")")" >&2
  exit 125
fi
exit "$(cat "$out/rc")"
