# The Debian packages each part of the build needs; sourced by the scripts.
NATIVE_PACKAGES=(g++ cmake ninja-build libgtest-dev python3 python3-pyelftools python3-capstone)
# The 32-bit Windows build with GoogleTest built from its sources, run under
# Wine, and the Microsoft-compatible tools
# (clang-cl, llvm-rc, lld-link) that check the Visual Studio branch.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 googletest wine wine32:i386 python3-pefile clang-tools-14 llvm lld)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
BENCH_PACKAGES=(libbenchmark-dev)
COVERAGE_PACKAGES=(gcovr)
# The proof of the routines: Frama-C with WP, and the provers it calls.
PROOF_PACKAGES=(frama-c-base why3 z3 cvc4)
