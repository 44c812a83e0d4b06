# The Debian packages each part of the build needs; sourced by the scripts.
NATIVE_PACKAGES=(g++ cmake ninja-build libgtest-dev python3 python3-pyelftools python3-capstone)
# The 32-bit and 64-bit Windows builds with GoogleTest built from its
# sources, run under Wine and wine64.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine wine32:i386 wine64 python3-pefile)
# LLVM's Microsoft-mode tools (clang-cl, lld-link, llvm-lib, llvm-rc), in the
# distribution's current version, that build the Visual Studio branch.
CLANG_CL_PACKAGES=(clang-tools lld llvm python3-pefile)
FUZZ_PACKAGES=(clang libclang-rt-dev)
# Google Benchmark; dpkg-dev unpacks its Debian sources for the cross build.
BENCH_PACKAGES=(libbenchmark-dev dpkg-dev)
COVERAGE_PACKAGES=(gcovr)
# The proof of the routines: Frama-C with WP, the provers it calls, and jq
# for its JSON reports.
PROOF_PACKAGES=(frama-c-base why3 z3 cvc4 jq)
