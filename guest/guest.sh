#!/usr/bin/env bash
# guest.sh [OPTION...] SHARE COMMAND [ARGUMENT...]: runs COMMAND in a virtual
# machine of Debian's own x86-64 kernel, which runs 32-bit programs whatever
# the host's kernel does, and hands back its standard output, standard error
# and exit status.
#
# The guest sees the host's root filesystem read-only and SHARE, a directory
# on the host, writable, each at its own path, so the command runs in the
# current directory on the host's own programs and files. /tmp, /run and
# HOME (/tmp/home) are the guest's memory. The environment is this one's,
# with TESTBED_IN_GUEST=1 and TESTBED_GUEST_SHARE=SHARE added.
#
# On a terminal the command runs on a serial port of the guest that is this
# terminal, and the guest's kernel writes to another, kept in the console
# log; otherwise standard input is read to its end first and given to the
# command as a file. Exit status: the command's; 1 with the reason and the
# guest's console log on standard error when the guest fails (it does not
# boot, the kernel oopses, the share cannot be mounted, a time runs out),
# after what the command wrote until then.
#   --timeout SECONDS  end the run when the command has run that long,
#                      reading standard input included (default: no limit).
#   --boot-timeout SECONDS  end the run when fetching the kernel and booting
#                      take that long (default 300: an emulated CPU on a
#                      busy machine).
#   --cpu MODEL        QEMU's CPU model (default qemu64). A model with SMAP,
#                      such as max, makes the kernel oops on every 32-bit
#                      process it returns to.
#   --modules "NAME..."  the kernel modules the initramfs loads, each after
#                      those it depends on (default: those for 9p over
#                      virtio).
#   --memory SIZE      the guest's memory (default 4G: three Wine prefixes
#                      live in it).
#   --exchange DIR     a directory inside SHARE that the guest mounts with no
#                      caching, so that files the host puts there while the
#                      command runs are seen at once, and the other way.
# guest.sh --kernel: fetches the kernel if it is not here yet, and prints the
# name of its package.
#
# The kernel and its modules come from Debian's linux-image-amd64, fetched
# with apt-get download into build/guest-kernel on first use. The modules
# are found through the kernel's own modules.dep and modules.builtin. QEMU
# runs without KVM (TCG) and is never left running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=guest/guest-job.sh
source "$here/guest-job.sh"

kernel_package() {
  apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}

source_dir=$(cd "$here/.." && pwd)
timeout=0 boot_timeout=300 cpu=qemu64 memory=4G exchange=
# The boot's time (fetching the kernel included) and the command's are
# limited apart: a boot on an emulated CPU takes from seconds
# to minutes with the machine's load, and the command's limit need not
# leave room for it. boot_left gives the boot's seconds left, for
# timeout(1) and flock -w; in_boot_time ends the run once they are spent,
# naming the step that spent them.
boot_started=$SECONDS
boot_left() {
  echo $((boot_timeout - (SECONDS - boot_started)))
}
in_boot_time() {
  if ((SECONDS - boot_started >= boot_timeout)); then
    echo "guest.sh: the guest did not boot within $boot_timeout seconds: $1" >&2
    exit 1
  fi
}

# Debian's current kernel for amd64, unpacked once; concurrent first runs
# wait for the one that fetches it.
prepare_kernel() {
  kernel_dir=$source_dir/build/guest-kernel
  mkdir -p "$kernel_dir"
  exec 9>"$kernel_dir/.lock"
  in_boot_time "waiting for another run to fetch the kernel"
  flock -w "$(boot_left)" 9 || in_boot_time "waiting for another run to fetch the kernel"
  if [[ ! -f $kernel_dir/vmlinuz ]]; then
    package=$(kernel_package)
    if [[ -z $package ]]; then
      echo "guest.sh: apt-cache names no kernel that linux-image-amd64 depends on; run apt-get update" >&2
      exit 1
    fi
    echo "guest.sh: fetching $package into $kernel_dir" >&2
    rm -rf "$kernel_dir/unpacked" "$kernel_dir/vmlinux" "$kernel_dir"/*.deb
    in_boot_time "fetching the kernel"
    status=0
    (cd "$kernel_dir" && timeout "$(boot_left)" apt-get download -q "$package" >&2) || status=$?
    ((status == 0)) || in_boot_time "fetching the kernel"
    ((status == 0)) || exit 1
    dpkg-deb -x "$kernel_dir"/"$package"_*.deb "$kernel_dir/unpacked"
    rm -f "$kernel_dir"/*.deb
    ln -sf unpacked/boot/"vmlinuz-${package#linux-image-}" "$kernel_dir/vmlinuz"
  fi
  # The kernel unpacked, once: QEMU starts it at its PVH entry, and no boot
  # spends seconds of the emulated CPU unpacking it. The x86 boot protocol
  # (2.08 and later) gives the payload's offset, counted from the
  # protected-mode code that follows the setup's sectors, and its length,
  # whose last 4 bytes are the unpacked size. Debian 12 packs it with xz,
  # Debian 13 with zstd; a kernel packed otherwise boots as it is.
  boot_image=$kernel_dir/vmlinuz
  if [[ ! -f $kernel_dir/vmlinux ]]; then
    setup_sectors=$(od -An -tu1 -j 0x1f1 -N 1 "$kernel_dir/vmlinuz")
    payload_offset=$(od -An -tu4 -j 0x248 -N 4 "$kernel_dir/vmlinuz")
    payload_length=$(od -An -tu4 -j 0x24c -N 4 "$kernel_dir/vmlinuz")
    payload=$(((setup_sectors + 1) * 512 + payload_offset))
    unpack=
    case $(od -An -tx1 -j "$payload" -N 4 "$kernel_dir/vmlinuz") in
      " fd 37 7a 58") unpack="xz -dc" ;;
      " 28 b5 2f fd") unpack="zstd -q -dc" ;;
    esac
    if [[ -n $unpack ]]; then
      dd if="$kernel_dir/vmlinuz" iflag=skip_bytes,count_bytes skip="$payload" count=$((payload_length - 4)) \
        bs=1M status=none | $unpack >"$kernel_dir/vmlinux.new"
      mv "$kernel_dir/vmlinux.new" "$kernel_dir/vmlinux"
    fi
  fi
  [[ ! -f $kernel_dir/vmlinux ]] || boot_image=$kernel_dir/vmlinux
  # The package leaves modules.dep to depmod at installation: made here once,
  # with busybox's, beside the modules, under lib/modules or usr/lib/modules
  # by the package.
  version_dir=$(find "$kernel_dir/unpacked/lib/modules" "$kernel_dir/unpacked/usr/lib/modules" \
    -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1 || true)
  if [[ -z $version_dir ]]; then
    echo "guest.sh: the kernel in $kernel_dir has no modules under lib/modules or usr/lib/modules" >&2
    exit 1
  fi
  if [[ ! -f $version_dir/modules.dep ]]; then
    busybox depmod -b "${version_dir%/lib/modules/*}" "${version_dir##*/}" ||
      { echo "guest.sh: busybox depmod cannot list the dependencies of the modules in $version_dir" >&2; exit 1; }
  fi
  exec 9>&-
}
# The roots of 9p over virtio; modules.dep gives the rest.
modules="9p 9pnet_virtio virtio_pci"
while [[ ${1:-} == --* ]]; do
  case "$1" in
    --timeout) timeout=$2 ;;
    --boot-timeout) boot_timeout=$2 ;;
    --cpu) cpu=$2 ;;
    --modules) modules=$2 ;;
    --memory) memory=$2 ;;
    --exchange) exchange=$2 ;;
    --kernel) prepare_kernel; kernel_package; exit 0 ;;
    *) echo "guest.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -lt 2 || ! $timeout =~ ^[0-9]+$ || ! $boot_timeout =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: guest.sh [--timeout SECONDS] [--boot-timeout SECONDS] [--cpu MODEL] [--modules \"NAME...\"] [--memory SIZE] [--exchange DIR] SHARE COMMAND [ARGUMENT...]" >&2
  exit 2
fi
share=$(cd "$1" && pwd)
shift
if [[ -n $exchange ]]; then
  exchange=$(cd "$exchange" && pwd)
  if [[ $exchange != "$share"/* ]]; then
    echo "guest.sh: the exchange directory $exchange is not inside the share $share" >&2
    exit 2
  fi
fi
# The kernel's command line carries the paths, split at white space.
if [[ $share$PWD$source_dir$exchange =~ [[:space:]] ]]; then
  echo "guest.sh: the shared directory, the current directory and the project's own must have no white space in their paths" >&2
  exit 2
fi

run=$(mktemp -d "$share/.guest-run.XXXXXX")
qemu_pid=
# shellcheck disable=SC2317 # run by the traps below
stop() {
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 1' INT TERM HUP

interactive=false
[[ -t 0 && -t 1 ]] && interactive=true
# Standard input is read to its end before the guest boots, within the
# command's time limit; what is left of it is the command's to run.
job_limit=$timeout
if ! $interactive; then
  reading_started=$SECONDS
  status=0
  timeout --foreground "$timeout" cat >"$run/stdin" || status=$?
  if ((status == 124)); then
    echo "guest.sh: standard input did not end within $timeout seconds; the command did not start" >&2
    exit 1
  fi
  ((status == 0)) || { echo "guest.sh: cannot read standard input" >&2; exit 1; }
  ((timeout == 0)) || job_limit=$((timeout - (SECONDS - reading_started)))
fi

boot_started=$SECONDS
prepare_kernel

# The initramfs: busybox, /init and the modules, each after those it
# depends on, as the kernel's modules.dep lists them; modules.builtin names
# those built into the kernel, which need no loading. Compressed modules are
# unpacked here: busybox's insmod takes them as they are only where it was
# built to.
mkdir -p "$run/initramfs/bin" "$run/initramfs/modules"
cp /bin/busybox "$run/initramfs/bin/busybox"
cp "$here/guest-init.sh" "$run/initramfs/init"
module_dir=$version_dir
dep_file=$module_dir/modules.dep
# A module's name, in REPLY (no subshell for each line of modules.dep):
# kernel/fs/9p/9p.ko.xz is 9p; a dash and an underscore are one.
module_name() {
  REPLY=${1##*/}
  REPLY=${REPLY%%.ko*}
  REPLY=${REPLY//-/_}
}
declare -A module_path module_deps builtin loading loaded
while IFS= read -r line; do
  path=${line%%:*}
  module_name "$path"
  module_path[$REPLY]=$path
  module_deps[$REPLY]=${line#*:}
done <"$dep_file"
if [[ -f $module_dir/modules.builtin ]]; then
  while IFS= read -r path; do
    module_name "$path"
    builtin[$REPLY]=1
  done <"$module_dir/modules.builtin"
fi
order=()
add_module() {
  local name dep
  module_name "$1"
  name=$REPLY
  [[ -z ${builtin[$name]:-} && -z ${loaded[$name]:-} ]] || return 0
  if [[ -z ${module_path[$name]:-} ]]; then
    echo "guest.sh: the kernel in $kernel_dir has no module $1, built in or loadable ($module_dir/modules.dep)" >&2
    exit 1
  fi
  if [[ -n ${loading[$name]:-} ]]; then
    echo "guest.sh: $module_dir/modules.dep has $name depend on itself" >&2
    exit 1
  fi
  loading[$name]=1
  for dep in ${module_deps[$name]}; do
    add_module "$dep"
  done
  loaded[$name]=1
  order+=("$name")
}
for module in $modules; do
  add_module "$module"
done
for name in "${order[@]}"; do
  file=$module_dir/${module_path[$name]}
  case "$file" in
    *.ko) cp "$file" "$run/initramfs/modules/$name.ko" ;;
    *.ko.xz) xz -dc "$file" >"$run/initramfs/modules/$name.ko" ;;
    *.ko.zst) zstd -q -dc "$file" >"$run/initramfs/modules/$name.ko" ;;
    *) echo "guest.sh: the module $file is compressed in a way this cannot unpack" >&2; exit 1 ;;
  esac
done
echo "${order[*]}" >"$run/initramfs/modules/order"
(cd "$run/initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) >"$run/initramfs.cpio"
rm -rf "$run/initramfs"

{
  # Every step before the command stops the job when it fails: the
  # command never runs in another directory than this one.
  echo 'set -e'
  if $interactive; then
    echo 'exec </dev/ttyS1 >/dev/ttyS1 2>&1'
  else
    printf 'exec <%q >%q 2>%q\n' "$run/stdin" "$run/stdout" "$run/stderr"
  fi
  printf 'export HOME=/tmp/home TESTBED_IN_GUEST=1 TESTBED_GUEST_SHARE=%q\n' "$share"
  echo 'mkdir -p /tmp/home'
  # The command's time starts here, once the guest's shell is loaded: the
  # boot's time runs until here.
  printf ': >%q\n' "$run/started"
  guest_job_command "$@"
} >"$run/job.sh"

# The guest runs nothing but the command: no mitigations between its
# processes, and no zeroing of every allocation, each of which costs much on
# an emulated CPU. An oops panics, and QEMU ends. The run directory, and the
# exchange directory if any, are shares of their own with no caching: what
# the job wrote is on the host however the guest ends.
command_line="console=ttyS0 panic=-1 oops=panic mitigations=off init_on_alloc=0 testbed.share=$share testbed.run=$run testbed.source=$source_dir"
qemu=(qemu-system-x86_64 -nodefaults -no-user-config -no-reboot -display none
  -accel "tcg,thread=multi" -cpu "$cpu" -smp 2 -m "$memory"
  -kernel "$boot_image" -initrd "$run/initramfs.cpio"
  -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap"
  -virtfs "local,path=$run,mount_tag=run,security_model=none,multidevs=remap"
  -serial "file:$run/console.log")
if [[ -n $exchange ]]; then
  command_line+=" testbed.exchange=$exchange"
  qemu+=(-virtfs "local,path=$exchange,mount_tag=exchange,security_model=none,multidevs=remap")
fi

fault=
if $interactive; then
  # The job's terminal is the guest's second serial port, this terminal;
  # named, standard input stays the terminal's, not /dev/null, for QEMU in
  # the background.
  "${qemu[@]}" -append "$command_line" -chardev stdio,id=terminal -serial chardev:terminal <&0 &
  qemu_pid=$!
else
  "${qemu[@]}" -append "$command_line" </dev/null &
  qemu_pid=$!
fi

# The job marks the command's start in the run directory, and the guest's
# /init its end; the host sees each at once. The boot's time runs until the
# one, the command's until the other.
command_started='' command_ended=''
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [[ -z $command_started ]]; then
    if [[ -f $run/started ]]; then
      command_started=$SECONDS
    elif ((SECONDS - boot_started >= boot_timeout)); then
      fault="the guest did not boot within $boot_timeout seconds"
      break
    fi
  fi
  if [[ -n $command_started && -z $command_ended ]]; then
    if [[ -f $run/status ]]; then
      command_ended=1
    elif ((timeout > 0 && SECONDS - command_started >= job_limit)); then
      fault="the command did not finish within $timeout seconds of its start"
      break
    fi
  fi
  sleep 0.2
done
[[ -z $fault ]] || kill "$qemu_pid" 2>/dev/null || true
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=

# What the command wrote, whether it ended or not.
if ! $interactive; then
  [[ ! -f $run/stdout ]] || cat "$run/stdout"
  [[ ! -f $run/stderr ]] || cat "$run/stderr" >&2
fi
if [[ -z $fault && -f $run/status ]]; then
  exit "$(cat "$run/status")"
fi
log=$run/console.log
[[ -f $log ]] || log=/dev/null
if [[ -z $fault ]]; then
  fault=$(grep -a -m 1 -o 'testbed guest: .*' "$log" | sed 's/^testbed guest: //;s/\r$//' || true)
fi
if [[ -z $fault ]] && grep -a -q -E 'Oops|BUG:|Kernel panic' "$log"; then
  fault="the guest's kernel oopsed"
  if grep -a -q 'supervisor read access in user mode' "$log"; then
    fault+=" on a supervisor read of user memory: the CPU model ($cpu) has SMAP, which this kernel cannot run 32-bit programs with; use qemu64 or max,-smap"
  fi
fi
[[ -n $fault ]] || fault="the guest stopped (QEMU's status $qemu_status) before the command ended"
saved=$share/guest-console.log
sed 's/\r$//' "$log" >"$saved"
echo "guest.sh: $fault" >&2
if ! $interactive; then
  echo "guest.sh: the end of the guest's console log:" >&2
  tail -n 40 "$saved" >&2
fi
echo "guest.sh: the guest's whole console log: $saved" >&2
exit 1
