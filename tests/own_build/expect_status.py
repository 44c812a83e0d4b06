#!/usr/bin/python3
"""Runs a command of check_build.py and passes when it ends with STATUS,
with, for status 2, exactly one line on standard error that matches PATTERN,
or otherwise a line on standard output that matches it; and with --sarif
OUT, when OUT is SARIF 2.1.0 whose results' ruleIds include each ID given.

Usage: expect_status.py STATUS PATTERN [--sarif OUT ID...] -- COMMAND...
"""
import json
import re
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    options, command = sys.argv[1:split], sys.argv[split + 1:]
    status, pattern = int(options[0]), re.compile(options[1])
    sarif = options[3:] if options[2:3] == ["--sarif"] else None
    run = subprocess.run(command, capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    problems = []
    if run.returncode != status:
        problems.append(f"exit status {run.returncode}, not {status}")
    lines = run.stderr.splitlines() if status == 2 else run.stdout.splitlines()
    if status == 2 and len(lines) != 1:
        problems.append(f"{len(lines)} lines on standard error, not one")
    if not any(pattern.search(line) for line in lines):
        problems.append(f"no line matches {pattern.pattern!r}")
    if sarif:
        out, ids = sarif[0], set(sarif[1:])
        with open(out) as f:
            log = json.load(f)
        rules = {r["ruleId"] for run_ in log["runs"] for r in run_["results"]}
        if log.get("version") != "2.1.0":
            problems.append(f"{out}: SARIF version {log.get('version')!r}, not 2.1.0")
        if not ids <= rules:
            problems.append(f"{out}: no result with ruleId {' '.join(sorted(ids - rules))}")
    for problem in problems:
        print(f"expect_status: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
