# shellcheck shell=bash disable=SC2034 # sourced: the scripts use what is set here
# The Debian packages each part of the build needs; sourced by the scripts.
# Unicorn and Capstone for C: the emulator that runs each build's routines,
# a program of the build machine, built in every suite that tests routines.
EMULATOR_PACKAGES=(libunicorn-dev libcapstone-dev)
NATIVE_PACKAGES=(g++ cmake ninja-build libgtest-dev python3 python3-pyelftools python3-capstone shellcheck
  "${EMULATOR_PACKAGES[@]}")
# The 32-bit and 64-bit Windows builds with GoogleTest built from its
# sources, run under Wine and wine64; QEMU and busybox for the guest that
# runs 32-bit Wine where the kernel starts no 32-bit programs.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine wine32:i386 wine64 python3-pefile
  qemu-system-x86 busybox-static xz-utils "${EMULATOR_PACKAGES[@]}")
# LLVM's Microsoft-mode tools (clang-cl, lld-link, llvm-lib, llvm-rc), in the
# distribution's current version, that build the Visual Studio branch.
CLANG_CL_PACKAGES=(clang-tools lld llvm python3-pefile "${EMULATOR_PACKAGES[@]}")
FUZZ_PACKAGES=(clang libclang-rt-dev)
# Google Benchmark; dpkg-dev unpacks its Debian sources for the cross build.
BENCH_PACKAGES=(libbenchmark-dev dpkg-dev)
COVERAGE_PACKAGES=(gcovr)
# The proof of the routines: Frama-C with WP and the provers it calls, run as
# tests of a build that CMake configures with a C compiler.
PROOF_PACKAGES=(g++ cmake ninja-build python3 frama-c-base why3 z3 cvc4)
# xmllint, which reads ctest's JUnit reports for scripts/test.sh.
REPORT_PACKAGES=(libxml2-utils)
