# The Debian packages each part of the build needs; sourced by the scripts.
NATIVE_PACKAGES=(g++ cmake ninja-build libgtest-dev python3 python3-pyelftools python3-capstone)
