#!/usr/bin/env bash
# Installs what tests/kernel/run_on_kernel.sh needs and unpacks a Debian kernel for
# it, without installing that kernel on this machine. Prints the kernel's
# folder (the KERNEL_DIR of run_on_kernel.sh) on its last line.
#
#   tests/kernel/setup.sh [6.1 | 6.12 | PACKAGE]
#
# 6.1 (the default) is the newest linux-image-6.1.0-N-amd64 that apt knows:
# Debian 12's own kernel; 6.12 the newest linux-image-6.12.N+deb12-amd64,
# Debian 12's backported one. Any other linux-image-*-amd64 package, named
# whole, works the same. Kept in KVM_CACHE (default
# /var/cache/portcheck-kernels), so that a machine downloads each package
# once; run as root.
set -euo pipefail
cache=${KVM_CACHE:-/var/cache/portcheck-kernels}
export DEBIAN_FRONTEND=noninteractive

wait_for_apt() {
  while pgrep -x apt-get >/dev/null || pgrep -x dpkg >/dev/null; do sleep 5; done
}

missing=()
for p in qemu-system-x86 busybox-static cpio; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  wait_for_apt
  apt-get update -q >&2
  wait_for_apt
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

newest() {  # newest package whose name matches the pattern, as apt knows it
  apt-cache search --names-only "$1" | cut -d' ' -f1 | sort -V | tail -n 1
}
case ${1:-6.1} in
  6.1) pattern='^linux-image-6\.1\.0-[0-9]+-amd64$' ;;
  6.12) pattern='^linux-image-6\.12\.[0-9]+\+deb12-amd64$' ;;
  *) pattern="^$(printf '%s' "$1" | sed 's/[.+]/\\&/g')\$" ;;
esac
package=$(newest "$pattern")
if [ -z "$package" ]; then
  wait_for_apt
  apt-get update -q >&2
  package=$(newest "$pattern")
fi
[ -n "$package" ] || { echo "setup: apt knows no package named like $pattern" >&2; exit 1; }
dir=$cache/$package
if [ ! -f "$dir/.unpacked" ]; then
  mkdir -p "$cache/download"
  rm -rf "$dir" "$cache/download/$package"_*.deb
  # apt's own user cannot write into a folder of root's: fetched as root.
  (cd "$cache/download" && apt-get download -q -o APT::Sandbox::User=root "$package" >&2)
  dpkg -x "$cache/download/$package"_*.deb "$dir"
  rm -f "$cache/download/$package"_*.deb
  touch "$dir/.unpacked"
fi
echo "setup: $package unpacked (boot/$(cd "$dir/boot" && ls vmlinuz-*))" >&2
echo "$dir"
