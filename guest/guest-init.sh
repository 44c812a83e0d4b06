#!/bin/busybox sh
# shellcheck shell=dash
# The /init of the guest that guest/guest.sh boots: busybox and the kernel's
# modules for virtio and 9p are all the initramfs holds. It mounts the
# host's root filesystem read-only and the shared directory writable, both
# at their own paths, runs the job that guest.sh wrote into its run
# directory, records the job's exit status there and powers off.
#
# The kernel's command line names the paths: testbed.share=DIR (the
# writable directory), testbed.run=DIR (the run directory, inside it),
# testbed.source=DIR (the project, whose scripts the job runs) and, if
# given, testbed.exchange=DIR (a directory inside the share).
# Any failure powers off at once with a line starting "testbed guest:",
# which guest.sh reports.
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
  echo "testbed guest: $*"
  sync
  poweroff -f
}

mkdir -p /proc /sys /dev /root
mount -t proc proc /proc
mount -t devtmpfs dev /dev

share='' run='' source='' exchange=''
read -r command_line </proc/cmdline
for word in $command_line; do
  case "$word" in
    testbed.share=*) share=${word#testbed.share=} ;;
    testbed.run=*) run=${word#testbed.run=} ;;
    testbed.source=*) source=${word#testbed.source=} ;;
    testbed.exchange=*) exchange=${word#testbed.exchange=} ;;
  esac
done
if [ -z "$share" ] || [ -z "$run" ] || [ -z "$source" ]; then
  fail "the kernel's command line names no share, run or project directory"
fi

read -r order </modules/order
for module in $order; do
  insmod "/modules/$module.ko" || fail "cannot load the kernel module $module"
done

# cache=loose: with mmap or none, pages of executables whose sections are
# not page-aligned in the file are read as zeros.
options=trans=virtio,version=9p2000.L,cache=loose,msize=262144
mount -t 9p -o "$options,ro" host /root ||
  fail "cannot mount the host's root filesystem over 9p (tag host)"
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
mount -t devtmpfs dev /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts devpts /root/dev/pts
mount -t tmpfs tmp /root/dev/shm
# The guest's own /tmp and /run hide the host's; a project checked out
# there is given back from a view of the host's taken first.
mkdir -p /host/tmp /host/run
mount -o bind /root/tmp /host/tmp
mount -o bind /root/run /host/run
# Wine's prefixes live here, most of the guest's memory.
mount -t tmpfs -o size=80% tmp /root/tmp
mount -t tmpfs run /root/run
case "$source" in
  /tmp/* | /run/*)
    mkdir -p "/root$source"
    mount -o bind "/host$source" "/root$source" ||
      fail "cannot show the project's directory $source in the guest"
    ;;
esac
# After the guest's own /tmp, which may hold the share.
mkdir -p "/root$share"
mount -t 9p -o "$options" share "/root$share" ||
  fail "cannot mount the shared directory $share over 9p (tag share)"
# The run and exchange directories with no caching at all: the host sees
# each write as it is made, and the guest each file the host adds.
uncached=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$uncached" run "/root$run" ||
  fail "cannot mount the run directory $run over 9p (tag run)"
if [ -n "$exchange" ]; then
  mount -t 9p -o "$uncached" exchange "/root$exchange" ||
    fail "cannot mount the exchange directory $exchange over 9p (tag exchange)"
fi
[ -f "/root$run/job.sh" ] || fail "no job in $run"

chroot /root /bin/bash "$run/job.sh"
echo "$?" >"/root$run/status"
sync
[ -z "$exchange" ] || umount "/root$exchange" || fail "cannot unmount the exchange directory $exchange"
umount "/root$run" || fail "cannot unmount the run directory $run"
umount "/root$share" || fail "cannot unmount the shared directory $share"
poweroff -f
