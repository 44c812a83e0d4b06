#!/usr/bin/python3
"""Runs a checker's command and passes when it ends with STATUS and says what
it checked, so that a checker that never ran, and exits 0 saying nothing,
fails:
- status 2: exactly one line on standard error, matching PATTERN;
- status 0 or 1: a line on standard output matching PATTERN, and as the last
  line the checker's closing line (finding_report.py), whose verdict agrees
  with the status.

With --sarif OUT ID...: OUT is SARIF 2.1.0 with a result of each ID; every
rule has a description and a help link to an anchor that its document
holds; every result names its rule by id and index. With --source FILE
--within FUNCTION... besides, every result of those IDs that has a source
line has it in FILE, within the lines of one of the FUNCTIONs, read from
FILE, and at least one has one.

Usage: expect_status.py STATUS PATTERN [--sarif OUT ID... [--source FILE --within FUNCTION...]]
           -- COMMAND...
"""
import argparse
import json
import os
import re
import subprocess
import sys
import urllib.parse

CLOSING = re.compile(r": checked, (no findings|[1-9][0-9]* findings|found exactly the expected \S.*)")


def function_lines(source, name):
    """The lines of a function's definition in source, from its name to the
    closing brace at the start of a line, as the project's sources lay
    them out."""
    with open(source) as f:
        lines = f.read().splitlines()
    start = next(i for i, text in enumerate(lines)
                 if re.match(rf"^\w[\w\s*]*\b{name}\(", text) and not text.rstrip().endswith(";"))
    end = next(i for i in range(start, len(lines)) if lines[i] == "}")
    return range(start + 1, end + 2)


def anchor_exists(uri):
    parts = urllib.parse.urlparse(uri)
    if parts.scheme != "file" or not parts.fragment:
        return False
    with open(urllib.parse.unquote(parts.path)) as f:
        return f'id="{parts.fragment}"' in f.read()


def sarif_problems(args):
    problems = []
    with open(args.sarif[0]) as f:
        log = json.load(f)
    if log.get("version") != "2.1.0":
        return [f"SARIF version {log.get('version')!r}, not 2.1.0"]
    run = log["runs"][0]
    rules = run["tool"]["driver"]["rules"]
    for rule in rules:
        if not rule.get("shortDescription", {}).get("text"):
            problems.append(f"rule {rule['id']}: no shortDescription")
        if not anchor_exists(rule.get("helpUri", "")):
            problems.append(f"rule {rule['id']}: helpUri {rule.get('helpUri')!r} names no anchor of its document")
    for result in run["results"]:
        index = result.get("ruleIndex", -1)
        if not 0 <= index < len(rules) or rules[index]["id"] != result["ruleId"]:
            problems.append(f"result of {result['ruleId']}: ruleIndex {index} names another rule")
    found = {result["ruleId"] for result in run["results"]}
    ids = set(args.sarif[1:])
    if not ids <= found:
        problems.append(f"no result with ruleId {' '.join(sorted(ids - found))}")
    if args.source:
        within = [(name, function_lines(args.source, name)) for name in args.within]
        placed = 0
        for result in run["results"]:
            region = result["locations"][0]["physicalLocation"].get("region")
            if result["ruleId"] not in ids or region is None:
                continue
            placed += 1
            uri = result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
            line = region["startLine"]
            if os.path.basename(urllib.parse.urlparse(uri).path) != os.path.basename(args.source):
                problems.append(f"{result['ruleId']} at {uri}, not {args.source}")
            elif not any(line in lines for _, lines in within):
                spans = ", ".join(f"{name} {lines.start}-{lines.stop - 1}" for name, lines in within)
                problems.append(f"{result['ruleId']} at line {line}, outside {spans}")
        if not placed:
            problems.append(f"no result of {' '.join(sorted(ids))} has a source line")
    return problems


def main():
    split = sys.argv.index("--")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("status", type=int)
    parser.add_argument("pattern", type=re.compile)
    parser.add_argument("--sarif", nargs="+", metavar="OUT ID")
    parser.add_argument("--source")
    parser.add_argument("--within", nargs="+", default=[])
    args = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    run = subprocess.run(command, capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    problems = []
    if run.returncode != args.status:
        problems.append(f"exit status {run.returncode}, not {args.status}")
    lines = run.stderr.splitlines() if args.status == 2 else run.stdout.splitlines()
    if args.status == 2 and len(lines) != 1:
        problems.append(f"{len(lines)} lines on standard error, not one")
    if not any(args.pattern.search(line) for line in lines):
        problems.append(f"no line matches {args.pattern.pattern!r}")
    if args.status != 2:
        last = lines[-1] if lines else ""
        m = CLOSING.search(last)
        if not m:
            problems.append(f"no closing line saying what it checked: the last line is {last!r}")
        elif (m[1] == "no findings" or m[1].startswith("found exactly")) != (args.status == 0):
            problems.append(f"the closing line {last!r} disagrees with status {args.status}")
    if args.sarif:
        problems += sarif_problems(args)
    for problem in problems:
        print(f"expect_status: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
