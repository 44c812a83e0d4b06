# Read by ctest before it runs the tests (tests/CMakeLists.txt): their
# Python takes the standard library's distutils, not setuptools' copy.
set(ENV{SETUPTOOLS_USE_DISTUTILS} stdlib)
