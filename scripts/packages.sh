# shellcheck shell=bash disable=SC2034 # sourced: the scripts use what is set here
# The Debian packages each part of the build needs, each named once; sourced
# by the scripts. SUITE_PACKAGES, at the end, says which groups each suite
# needs, keyed by its workflow preset.
# The compiler and build tools every build needs, the proof's included.
BUILD_PACKAGES=(g++ cmake ninja-build python3)
# Unicorn and Capstone for C: the emulator that runs each build's routines,
# a program of the build machine, built in every suite that tests routines.
EMULATOR_PACKAGES=(libunicorn-dev libcapstone-dev)
# pyte reads what a program shows on a terminal as the terminal does.
TERMINAL_PACKAGES=(python3-pyte)
NATIVE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev python3-pyelftools python3-capstone shellcheck
  "${EMULATOR_PACKAGES[@]}" "${TERMINAL_PACKAGES[@]}")
# pefile reads Windows images and COFF objects.
PE_PACKAGES=(python3-pefile)
MINGW_I686_PACKAGES=(g++-mingw-w64-i686)
MINGW_X86_64_PACKAGES=(g++-mingw-w64-x86-64)
CLANG_PACKAGES=(clang)
# LLVM's Microsoft-mode tools (clang-cl, lld-link, llvm-lib, llvm-rc), in the
# distribution's current version; clang-cl takes the source's clang branch.
CLANG_CL_PACKAGES=(clang-tools lld llvm "${PE_PACKAGES[@]}" "${EMULATOR_PACKAGES[@]}")
# scripts/check-build.sh: the binary checks' readers, llvm-pdbutil and
# llvm-nm (llvm), and what builds the emulated runner in the native preset.
CHECK_BUILD_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev python3-pyelftools python3-capstone "${PE_PACKAGES[@]}"
  llvm "${EMULATOR_PACKAGES[@]}")
# The compilers that the native suite compiles the routines alone with.
ROUTINES_ALONE_PACKAGES=("${MINGW_I686_PACKAGES[@]}" "${MINGW_X86_64_PACKAGES[@]}" "${CLANG_PACKAGES[@]}" "${CLANG_CL_PACKAGES[@]}")
# GoogleTest built from its sources for the Windows builds, run under Wine
# and wine64.
WINE_PACKAGES=(googletest wine wine64 "${PE_PACKAGES[@]}" "${TERMINAL_PACKAGES[@]}")
# The 32-bit Windows build under 32-bit Wine, with QEMU and busybox for the
# guest that runs it where the kernel starts no 32-bit programs, and the
# tools that unpack the guest kernel's compressed modules.
WINDOWS_PACKAGES=("${MINGW_I686_PACKAGES[@]}" wine32:i386 "${WINE_PACKAGES[@]}"
  qemu-system-x86 busybox-static xz-utils zstd)
WINDOWS_X64_PACKAGES=("${MINGW_X86_64_PACKAGES[@]}" "${WINE_PACKAGES[@]}")
FUZZ_PACKAGES=("${CLANG_PACKAGES[@]}" libclang-rt-dev)
# Google Benchmark; dpkg-dev unpacks its Debian sources for the cross build.
BENCH_PACKAGES=(libbenchmark-dev dpkg-dev)
COVERAGE_PACKAGES=(gcovr)
# The proof of the routines: Frama-C 25 with WP and the provers it calls.
PROVER_PACKAGES=(frama-c-base why3 z3 cvc4)
PROOF_PACKAGES=("${BUILD_PACKAGES[@]}" "${PROVER_PACKAGES[@]}")
# scripts/in-debian.sh, which makes a root of a Debian release (util-linux,
# which enters it, is in every Debian).
IN_DEBIAN_PACKAGES=(debootstrap)
# The Debian release whose Frama-C (25) the proof is stated for, and where
# the proof runs, in a root of it, on any other.
PROOF_RELEASE=bookworm

# proof_where: prints where the proof runs Frama-C: "host", this machine's
# own, or "root", a root of PROOF_RELEASE made by scripts/in-debian.sh. The
# one decision, taken here for the packages and by the proof's configure
# (cmake/TestbedProofTools.cmake): TESTBED_PROOF_ROOT=1 says root,
# TESTBED_PROOF_ROOT=0 host; unset, root unless this distribution has
# Frama-C 25, installed or to install.
proof_where() {
  case ${TESTBED_PROOF_ROOT:-} in
    1) echo root; return ;;
    0) echo host; return ;;
    "") ;;
    *) echo "error: TESTBED_PROOF_ROOT is '$TESTBED_PROOF_ROOT'; it may be 1 (a Debian root), 0 (this machine) or unset" >&2
       return 1 ;;
  esac
  local version
  version=$(dpkg-query -W -f='${Version}' frama-c-base 2>/dev/null || true)
  [[ -n $version ]] || version=$(apt-cache policy frama-c-base 2>/dev/null | sed -n 's/^ *Candidate: //p')
  # Debian numbers Frama-C's packages by the release's date and name: 25 is
  # Manganese.
  if [[ $version == *-manganese-* ]]; then echo host; else echo root; fi
}

# proof_tool_packages: the packages that run the proof where proof_where says.
proof_tool_packages() {
  local where
  where=$(proof_where) || return 1
  if [[ $where == root ]]; then
    printf '%s\n' "${IN_DEBIAN_PACKAGES[@]}"
  else
    printf '%s\n' "${PROVER_PACKAGES[@]}"
  fi
}

# Each suite's packages, keyed by its name: the suites are the workflow
# presets of CMakePresets.json, and each has an entry here, no more and no
# fewer (suite_names checks). An entry names groups above, or a function
# above that prints packages.
declare -A SUITE_PACKAGES=(
  [native]="NATIVE_PACKAGES ROUTINES_ALONE_PACKAGES"
  [every-march]="NATIVE_PACKAGES ROUTINES_ALONE_PACKAGES"
  [sanitize]="NATIVE_PACKAGES"
  [windows]="NATIVE_PACKAGES WINDOWS_PACKAGES"
  [windows-x64]="NATIVE_PACKAGES WINDOWS_X64_PACKAGES"
  [clang-cl]="NATIVE_PACKAGES CLANG_CL_PACKAGES"
  [fuzz]="NATIVE_PACKAGES FUZZ_PACKAGES"
  [proof]="BUILD_PACKAGES proof_tool_packages"
)
# What scripts/test.sh needs before it knows the suites: cmake, which lists
# them, and xmllint, which reads ctest's JUnit reports.
TEST_SCRIPT_PACKAGES=(cmake libxml2-utils)

# suite_names: the suites, one a line, in order: the workflow presets of
# CMakePresets.json in the current directory. Fails, naming them, when a
# preset has no entry in SUITE_PACKAGES or an entry names no preset.
suite_names() {
  local listed name status=0
  listed=$(cmake --list-presets=workflow) || return 1
  local -a names
  mapfile -t names < <(sed -n 's/^ *"\([^"]*\)".*$/\1/p' <<<"$listed")
  for name in "${names[@]}"; do
    if [[ ! -v SUITE_PACKAGES[$name] ]]; then
      echo "error: the workflow preset '$name' has no packages: give it an entry in SUITE_PACKAGES in scripts/packages.sh" >&2
      status=1
    fi
  done
  for name in "${!SUITE_PACKAGES[@]}"; do
    if ! printf '%s\n' "${names[@]}" | grep -qxF -- "$name"; then
      echo "error: SUITE_PACKAGES in scripts/packages.sh has packages for '$name', which is no workflow preset of CMakePresets.json" >&2
      status=1
    fi
  done
  ((status == 0)) || return 1
  printf '%s\n' "${names[@]}"
}

# suite_packages SUITE: the packages that SUITE needs, one a line.
suite_packages() {
  if [[ ! -v SUITE_PACKAGES[$1] ]]; then
    echo "suite_packages: no suite named '$1'" >&2
    return 1
  fi
  local group groups
  read -ra groups <<<"${SUITE_PACKAGES[$1]}"
  for group in "${groups[@]}"; do
    if declare -F "$group" >/dev/null; then
      "$group" || return 1
    elif ! declare -p "$group" &>/dev/null; then
      echo "error: SUITE_PACKAGES in scripts/packages.sh names '$group' for the suite '$1', which is no group of packages" >&2
      return 1
    else
      local -n list=$group
      printf '%s\n' "${list[@]}"
    fi
  done | sort -u
  return "${PIPESTATUS[0]}"
}
