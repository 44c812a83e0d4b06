#!/usr/bin/python3
"""Runs COMMAND twice and checks the second run: it ends with STATUS,
writes nothing on standard error, and writes a line that matches PATTERN
on standard output, so that a command that never ran its check fails.

usage: repeat_is_quiet.py STATUS PATTERN -- COMMAND...
"""
import re
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    status, pattern = int(sys.argv[1]), re.compile(sys.argv[2])
    command = sys.argv[split + 1:]
    for run in range(2):
        result = subprocess.run(command, capture_output=True, text=True)
        print(f"run {run + 1}: exit status {result.returncode}\n"
              f"standard output:\n{result.stdout}standard error:\n{result.stderr}")
    problems = []
    if result.returncode != status:
        problems.append(f"the repeat ends with {result.returncode}, not {status}")
    if result.stderr:
        problems.append("the repeat writes on standard error")
    if not any(pattern.search(line) for line in result.stdout.splitlines()):
        problems.append(f"no line of the repeat's standard output matches {pattern.pattern!r}")
    for problem in problems:
        print(f"repeat_is_quiet: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
