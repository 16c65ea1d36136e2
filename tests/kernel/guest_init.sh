#!/bin/sh
# /init of the initramfs that tests/kernel/make_initramfs.sh builds (busybox sh).
#
# Mounts this machine's root read-only over 9p (tag "host") under a tmpfs
# overlay, so that the guest sees every file at its usual path and may
# write anywhere without touching the host; mounts the results folder
# (tag "out") at /kvm-out inside it; brings lo up (no other network); runs
# /kvm-out/cmd.sh in that root as root, its output to the console and to
# /kvm-out/output.log; writes its exit status to /kvm-out/rc; powers off.
#
# PID 1 stays in the initramfs and the command runs under chroot, so that
# the kernel's own module loads (/sbin/modprobe, run from PID 1's root) find
# this kernel's modules here: the host has none for it.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "kvm-init: kernel $(cat /proc/sys/kernel/osrelease), $(grep -c ^processor /proc/cpuinfo) cpus"

fail() {
  echo "kvm-init: $*"
  [ -d /out/. ] && echo "kvm-init: $*" >/out/init-failed
  poweroff -f
  sleep 5
}

builtin=/lib/modules/$(cat /proc/sys/kernel/osrelease)/modules.builtin
for m in virtio_pci 9pnet_virtio 9p overlay; do
  grep -q "/$m\.ko" "$builtin" || modprobe "$m" || fail "modprobe $m failed"
done
# The 9p devices may show up a moment after the driver is loaded.
i=0
until mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro host /host 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 50 ] || fail "cannot mount the host's root (tag host)"; sleep 0.1
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out ||
  fail "cannot mount the results folder (tag out)"

mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
  fail "cannot mount the overlay root"
r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t devtmpfs dev $r/dev
mkdir -p $r/dev/pts $r/dev/shm $r/kvm-out
# What udev and systemd leave in /dev and /sys on a real system.
ln -sf /proc/self/fd $r/dev/fd
ln -sf /proc/self/fd/0 $r/dev/stdin
ln -sf /proc/self/fd/1 $r/dev/stdout
ln -sf /proc/self/fd/2 $r/dev/stderr
mount -t cgroup2 cgroup2 $r/sys/fs/cgroup 2>/dev/null
mount -t devpts -o newinstance,ptmxmode=0666 devpts $r/dev/pts
mount -t tmpfs -o mode=1777 shm $r/dev/shm
mount -t tmpfs -o mode=0755 run $r/run
# The host's /tmp is seen under the overlay (its build trees among it) and
# writes go to memory.
mount --bind /out $r/kvm-out

ip link set lo up || fail "cannot bring lo up"
hostname kvm-guest

[ -f $r/kvm-out/cmd.sh ] || fail "no /kvm-out/cmd.sh"
echo "kvm-init: running the command"
# A pipe to tee would leave output stuck if a test leaves a child behind
# holding the pipe: the output goes to the file, and the console follows it.
: >/out/output.log
(tail -f /out/output.log 2>/dev/null) &
tail_pid=$!
chroot $r /bin/sh /kvm-out/cmd.sh </dev/null >>/out/output.log 2>&1
rc=$?
sleep 1
kill $tail_pid 2>/dev/null
echo "$rc" >/out/rc
echo "kvm-init: command exited with $rc"
sync
umount $r/kvm-out 2>/dev/null
umount /out 2>/dev/null
poweroff -f
sleep 5
