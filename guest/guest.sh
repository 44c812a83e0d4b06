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
# boot, the kernel oopses, the share cannot be mounted, the time runs out),
# after what the command wrote until then.
#   --timeout SECONDS  end the run after that long, reading standard input
#                      and fetching the kernel included (default: no limit).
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
timeout=0 cpu=qemu64 memory=4G exchange=
# --timeout covers the whole run. time_left gives the seconds left, for
# timeout(1), to which 0 means no limit; in_time ends the run once they are
# spent, naming the step that spent them.
started=$SECONDS
time_left() {
  if ((timeout == 0)); then echo 0; else echo $((timeout - (SECONDS - started))); fi
}
in_time() {
  if ((timeout > 0 && SECONDS - started >= timeout)); then
    echo "guest.sh: the run did not finish within $timeout seconds: $1" >&2
    exit 1
  fi
}

# Debian's current kernel for amd64, unpacked once; concurrent first runs
# wait for the one that fetches it.
prepare_kernel() {
  kernel_dir=$source_dir/build/guest-kernel
  mkdir -p "$kernel_dir"
  exec 9>"$kernel_dir/.lock"
  if ((timeout == 0)); then
    flock 9
  else
    in_time "waiting for another run to fetch the kernel"
    flock -w "$(time_left)" 9 || in_time "waiting for another run to fetch the kernel"
  fi
  if [[ ! -f $kernel_dir/vmlinuz ]]; then
    package=$(kernel_package)
    if [[ -z $package ]]; then
      echo "guest.sh: apt-cache names no kernel that linux-image-amd64 depends on; run apt-get update" >&2
      exit 1
    fi
    echo "guest.sh: fetching $package into $kernel_dir" >&2
    rm -rf "$kernel_dir/unpacked" "$kernel_dir"/*.deb
    in_time "fetching the kernel"
    status=0
    (cd "$kernel_dir" && timeout "$(time_left)" apt-get download -q "$package" >&2) || status=$?
    ((status == 0)) || in_time "fetching the kernel"
    ((status == 0)) || exit 1
    dpkg-deb -x "$kernel_dir"/"$package"_*.deb "$kernel_dir/unpacked"
    rm -f "$kernel_dir"/*.deb
    ln -sf unpacked/boot/"vmlinuz-${package#linux-image-}" "$kernel_dir/vmlinuz"
  fi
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
    --cpu) cpu=$2 ;;
    --modules) modules=$2 ;;
    --memory) memory=$2 ;;
    --exchange) exchange=$2 ;;
    --kernel) prepare_kernel; kernel_package; exit 0 ;;
    *) echo "guest.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -lt 2 || ! $timeout =~ ^[0-9]+$ ]]; then
  echo "usage: guest.sh [--timeout SECONDS] [--cpu MODEL] [--modules \"NAME...\"] [--memory SIZE] [--exchange DIR] SHARE COMMAND [ARGUMENT...]" >&2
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


prepare_kernel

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

interactive=false
[[ -t 0 && -t 1 ]] && interactive=true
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
  -kernel "$kernel_dir/vmlinuz" -initrd "$run/initramfs.cpio"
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
  # Read to its end before the guest starts, within the time limit.
  in_time "reading standard input"
  status=0
  timeout --foreground "$(time_left)" cat >"$run/stdin" || status=$?
  if ((status == 124)); then
    echo "guest.sh: standard input did not end within $timeout seconds; the command did not start" >&2
    exit 1
  fi
  ((status == 0)) || { echo "guest.sh: cannot read standard input" >&2; exit 1; }
  "${qemu[@]}" -append "$command_line" </dev/null &
  qemu_pid=$!
fi

if ((timeout > 0)); then
  while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS - started < timeout)); do
    sleep 1
  done
  kill -0 "$qemu_pid" 2>/dev/null && fault="the guest did not finish within $timeout seconds"
fi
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
