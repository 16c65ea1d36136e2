#!/usr/bin/env bash
# Builds the small initramfs that tests/kernel/run_on_kernel.sh boots a Debian kernel
# with: busybox-static, the guest's /init (tests/kernel/guest_init.sh) and the kernel
# modules the guest needs, with their dependencies and a modules.dep and
# modules.alias of their own, so that the kernel can load the sock_diag
# modules itself on the first request, as on a real Debian system.
#
#   tests/kernel/make_initramfs.sh KERNEL_DIR OUT.cpio.gz
#
# KERNEL_DIR is a linux-image .deb unpacked with dpkg -x (boot/vmlinuz-V and
# lib/modules/V/). Needs busybox-static, cpio and gzip on this machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kernel_dir=$(cd "$1" && pwd)
out=$2

busybox=/bin/busybox
[ -x "$busybox" ] || { echo "make_initramfs: $busybox missing (apt-get install busybox-static)" >&2; exit 1; }
file -b "$busybox" 2>/dev/null | grep -q 'statically linked' ||
  ldd "$busybox" 2>&1 | grep -q 'not a dynamic' ||
  { echo "make_initramfs: $busybox is not the static one (busybox-static)" >&2; exit 1; }

versions=("$kernel_dir"/lib/modules/*)
[ ${#versions[@]} -eq 1 ] && [ -d "${versions[0]}" ] ||
  { echo "make_initramfs: expected one folder in $kernel_dir/lib/modules" >&2; exit 1; }
version=$(basename "${versions[0]}")

# Modules the guest loads itself (its disk, the host's file systems) and those
# the tests may make the kernel load (every sock_diag module, as ss and the
# tests may ask for them; veth and the rest of net/ are not needed).
wanted=(virtio_pci 9pnet_virtio 9p overlay
        inet_diag tcp_diag udp_diag raw_diag mptcp_diag unix_diag netlink_diag
        af_packet_diag)

work=$(mktemp -d /tmp/initramfs.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Dependencies: busybox depmod over a linked copy of the whole module tree.
mkdir -p "$work/full/lib/modules"
cp -al "${versions[0]}" "$work/full/lib/modules/"
"$busybox" depmod -b "$work/full" "$version"
dep="$work/full/lib/modules/$version/modules.dep"

declare -A take=()
add() {  # add MODULE_PATH (relative to the module folder) and its dependencies
  local path=$1 line d
  [ -n "${take[$path]:-}" ] && return 0
  take[$path]=1
  line=$(grep -m1 "^$path:" "$dep" || true)
  for d in ${line#*:}; do add "$d"; done
}
for name in "${wanted[@]}"; do
  path=$(grep -o -m1 "^[^:]*/$name\.ko[^:]*" "$dep" || true)
  if [ -z "$path" ]; then
    # Built into the kernel, or not in this kernel at all: nothing to load.
    grep -q "/$name\.ko" "${versions[0]}/modules.builtin" ||
      echo "make_initramfs: note: $name is not in kernel $version" >&2
    continue
  fi
  add "$path"
done

root="$work/root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,host,out,rw,newroot,etc} "$root/lib/modules/$version"
cp "$busybox" "$root/bin/busybox"
for tool in sh mount umount mkdir modprobe insmod ip poweroff sleep cat echo chroot \
            hostname mknod ls; do
  ln -s busybox "$root/bin/$tool"
done
ln -s ../bin/busybox "$root/sbin/modprobe"
# Compressed modules (Debian compresses them with xz from 6.12 on) are
# unpacked: busybox's modprobe loads plain .ko files whatever the kernel's
# own decompression support.
for path in "${!take[@]}"; do
  mkdir -p "$root/lib/modules/$version/$(dirname "$path")"
  from=${versions[0]}/$path to=$root/lib/modules/$version/${path%.ko*}.ko
  case $path in
    *.ko) cp "$from" "$to" ;;
    *.ko.xz) "$busybox" xz -dc "$from" >"$to" ;;
    *.ko.gz) "$busybox" gzip -dc "$from" >"$to" ;;
    *.ko.zst) zstd -q -dc "$from" >"$to" ;;
    *) echo "make_initramfs: cannot unpack $path" >&2; exit 1 ;;
  esac
done
cp "${versions[0]}/modules.builtin" "${versions[0]}/modules.order" "$root/lib/modules/$version/"
"$busybox" depmod -b "$root" "$version"
install -m 0755 "$here/guest_init.sh" "$root/init"
echo "$version" >"$root/etc/kernel-version"

(cd "$root" && find . -print0 | sort -z | cpio --null -o -H newc --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
echo "make_initramfs: $out: kernel $version, ${#take[@]} modules, $(du -k "$out" | cut -f1) KiB" >&2
