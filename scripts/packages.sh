# shellcheck shell=bash disable=SC2034 # sourced: the scripts use what is set here
# The Debian packages each part of the build needs, each named once; sourced
# by the scripts. suite_packages, at the end, says which groups each suite of
# scripts/test.sh needs.
# The compiler and build tools every build needs, the proof's included.
BUILD_PACKAGES=(g++ cmake ninja-build python3)
# Unicorn and Capstone for C: the emulator that runs each build's routines,
# a program of the build machine, built in every suite that tests routines.
EMULATOR_PACKAGES=(libunicorn-dev libcapstone-dev)
NATIVE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev python3-pyelftools python3-capstone shellcheck
  "${EMULATOR_PACKAGES[@]}")
# pefile reads Windows images and COFF objects.
PE_PACKAGES=(python3-pefile)
MINGW_I686_PACKAGES=(g++-mingw-w64-i686)
CLANG_PACKAGES=(clang)
# LLVM's Microsoft-mode tools (clang-cl, lld-link, llvm-lib, llvm-rc), in the
# distribution's current version, that build the Visual Studio branch.
CLANG_CL_PACKAGES=(clang-tools lld llvm "${PE_PACKAGES[@]}" "${EMULATOR_PACKAGES[@]}")
# The compilers that the native suite compiles the routines alone with.
ROUTINES_ALONE_PACKAGES=("${MINGW_I686_PACKAGES[@]}" "${CLANG_PACKAGES[@]}" "${CLANG_CL_PACKAGES[@]}")
# GoogleTest built from its sources for the Windows builds, run under Wine
# and wine64.
WINE_PACKAGES=(googletest wine wine64 "${PE_PACKAGES[@]}")
# The 32-bit Windows build under 32-bit Wine, with QEMU and busybox for the
# guest that runs it where the kernel starts no 32-bit programs, and the
# tools that unpack the guest kernel's compressed modules.
WINDOWS_PACKAGES=("${MINGW_I686_PACKAGES[@]}" wine32:i386 "${WINE_PACKAGES[@]}"
  qemu-system-x86 busybox-static xz-utils zstd)
WINDOWS_X64_PACKAGES=(g++-mingw-w64-x86-64 "${WINE_PACKAGES[@]}")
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
# xmllint, which reads ctest's JUnit reports for scripts/test.sh.
REPORT_PACKAGES=(libxml2-utils)
# The Debian release whose Frama-C (25) the proof is stated for, and where
# the proof runs, in a root of it, on any other.
PROOF_RELEASE=bookworm

# proof_in_root: whether the proof runs in a root of PROOF_RELEASE rather than
# with this machine's own Frama-C: when TESTBED_PROOF_ROOT=1 says so, or when
# this distribution has no Frama-C 25 to install.
proof_in_root() {
  [[ ${TESTBED_PROOF_ROOT:-} != 0 ]] || return 1
  [[ ${TESTBED_PROOF_ROOT:-} != 1 ]] || return 0
  local version
  version=$(dpkg-query -W -f='${Version}' frama-c-base 2>/dev/null || true)
  [[ -n $version ]] || version=$(apt-cache policy frama-c-base 2>/dev/null | sed -n 's/^ *Candidate: //p')
  # Debian numbers Frama-C's packages by the release's date and name: 25 is
  # Manganese.
  [[ $version != *-manganese-* ]]
}

# suite_packages SUITE: the packages that SUITE needs, one a line.
suite_packages() {
  local groups
  case $1 in
    native) groups=(NATIVE_PACKAGES ROUTINES_ALONE_PACKAGES) ;;
    sanitize) groups=(NATIVE_PACKAGES) ;;
    windows) groups=(NATIVE_PACKAGES WINDOWS_PACKAGES) ;;
    windows-x64) groups=(NATIVE_PACKAGES WINDOWS_X64_PACKAGES) ;;
    clang-cl) groups=(NATIVE_PACKAGES CLANG_CL_PACKAGES) ;;
    fuzz) groups=(NATIVE_PACKAGES FUZZ_PACKAGES) ;;
    proof) if proof_in_root; then groups=(BUILD_PACKAGES IN_DEBIAN_PACKAGES); else groups=(PROOF_PACKAGES); fi ;;
    *) echo "suite_packages: no suite named '$1'" >&2; return 1 ;;
  esac
  local group
  for group in "${groups[@]}"; do
    local -n list=$group
    printf '%s\n' "${list[@]}"
  done | sort -u
}
