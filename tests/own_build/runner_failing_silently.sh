#!/bin/sh
# An emulated runner whose run fails without naming any finding it lists:
# check_build.py must not pass the build it was given.
if [ "${1:-}" = --list-findings ]; then
  echo "behaviour: a test failed on results or storage"
  exit 0
fi
echo "the run stopped before any finding"
exit 1
