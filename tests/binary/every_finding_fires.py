#!/usr/bin/python3
"""Fails, naming the finding, when a finding that a check can report has no
test that expects it.

The findings come from each checker's own list: FINDINGS in
check_kernel_code.py and check_pe_image.py, and the names that the emulated
runner prints with --list-findings (findings.h). The expectations come from
the tests as the CMake files of the tests/ tree declare them, in every suite
at once: the words after EXPECT (or KERNEL_CODE) in a call of the functions
below, and after --expect in an add_test whose command is a checker.

Usage: every_finding_fires.py TESTS-DIR --emulated-runner PROGRAM
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "checker"))
import check_kernel_code  # noqa: E402
import check_pe_image  # noqa: E402
from finding_report import listed_findings  # noqa: E402

KERNEL_CODE, PE_IMAGE, EMULATED = "check_kernel_code.py", "check_pe_image.py", "the emulated runs"

# The project's functions that declare a test, and which checker each of
# their keywords' findings belong to.
FUNCTIONS = {
    "testbed_kernel_code_check": {"EXPECT": KERNEL_CODE},
    "routines_alone": {"EXPECT": KERNEL_CODE},
    "doctored_object": {"EXPECT": KERNEL_CODE},
    "testbed_emulated": {"EXPECT": EMULATED},
    "testbed_doctored": {"EXPECT": EMULATED},
    "faulty_emulated": {"EXPECT": EMULATED, "KERNEL_CODE": KERNEL_CODE},
    "doctored_console": {"EXPECT": PE_IMAGE},
}
# An add_test's command, by the words in it, and its checker.
COMMANDS = [
    (re.compile(r"check_kernel_code\.py"), KERNEL_CODE),
    (re.compile(r"check_pe_image|\$\{check_(console|driver_image)\}"), PE_IMAGE),
    (re.compile(r"\$\{(runner|TESTBED_EMULATED_RUNNER)\}"), EMULATED),
]
NAME = re.compile(r"[a-z][a-z0-9]*(-[a-z0-9]+)*$")
COMMAND_CALL = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")
ARGUMENT = re.compile(r'"(?:[^"\\]|\\.)*"|[^\s()]+')


def without_comments(text):
    """The text with each line comment, a # outside quotes to the line's end, removed."""
    out, quoted, i = [], False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\":
            out.append(text[i:i + 2])
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
            continue
        out.append(c)
        i += 1
    return "".join(out)


def calls(text):
    """(name, arguments) of each command invocation of a CMake file."""
    text = without_comments(text)
    at = 0
    while True:
        m = COMMAND_CALL.search(text, at)
        if not m:
            return
        depth, end = 1, m.end()
        while depth and end < len(text):
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        yield m.group(1), ARGUMENT.findall(text[m.end():end - 1])
        at = end


def names_after(arguments, keyword):
    found, taking = [], False
    for a in arguments:
        if a == keyword:
            taking = True
        elif taking and NAME.match(a):
            found.append(a)
        else:
            taking = False
    return found


def expectations(tests_dir):
    """{checker: {finding: [the CMake file declaring a test that expects it]}}"""
    expected = {}
    for folder, _, files in os.walk(tests_dir):
        for f in files:
            if f != "CMakeLists.txt":
                continue
            path = os.path.join(folder, f)
            with open(path) as cmake:
                text = cmake.read()
            where = os.path.relpath(path, os.path.dirname(tests_dir))
            for name, arguments in calls(text):
                keywords = dict(FUNCTIONS.get(name, {}))
                if name == "add_test":
                    command = " ".join(arguments)
                    checker = next((c for pattern, c in COMMANDS if pattern.search(command)), None)
                    if checker:
                        keywords = {"--expect": checker}
                for keyword, checker in keywords.items():
                    for finding in names_after(arguments, keyword):
                        expected.setdefault(checker, {}).setdefault(finding, []).append(where)
    return expected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tests_dir")
    parser.add_argument("--emulated-runner", required=True)
    args = parser.parse_args()
    emulated = listed_findings(args.emulated_runner)
    lists = {KERNEL_CODE: check_kernel_code.FINDINGS, PE_IMAGE: check_pe_image.FINDINGS, EMULATED: emulated}
    expected = expectations(os.path.abspath(args.tests_dir))
    failures = []
    for checker, findings in lists.items():
        for finding in findings:
            if finding not in expected.get(checker, {}):
                failures.append(f"{checker}: {finding}: no test expects it")
        for finding in sorted(set(expected.get(checker, {})) - set(findings)):
            failures.append(f"{checker}: {finding}: expected by {', '.join(expected[checker][finding])}, "
                            "but no such finding is listed")
    for line in failures:
        print(line)
    if failures:
        return 1
    print(f"{args.tests_dir}: checked, no findings: "
          + ", ".join(f"{checker}: {len(findings)} findings" for checker, findings in lists.items())
          + "; a test expects each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
