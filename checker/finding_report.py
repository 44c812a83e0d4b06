"""How the binary checks report: one line per finding, "FILE: ID: text",
where ID is a stable identifier that tests match instead of the wording.
Each checker lists every identifier it can report, with what it means, in
its FINDINGS, prints that list with --list-findings, and reports no other;
every_finding_fires.py holds the tests to that list.

A check given --expect ID... is run on a file meant to be faulty: it passes
exactly when the findings are those identifiers, no more and no fewer.
"""


import argparse
import subprocess


class ListFindings(argparse.Action):
    """--list-findings: prints each finding of known, "ID: what it means", and ends."""

    def __init__(self, option_strings, known, dest=argparse.SUPPRESS, **kwargs):
        super().__init__(option_strings, dest, nargs=0, **kwargs)
        self.known = known

    def __call__(self, parser, namespace, values, option_string=None):
        for identifier, meaning in self.known.items():
            print(f"{identifier}: {meaning}")
        parser.exit()


def listed_findings(program):
    """The identifiers a checker or runner prints with --list-findings."""
    listing = subprocess.run([program, "--list-findings"], capture_output=True, text=True,
                             check=True).stdout
    return [line.partition(":")[0] for line in listing.splitlines()]


def add_expect_argument(parser, known):
    """--expect, and --list-findings, for a checker whose findings are known,
    a dict of identifier to meaning."""
    parser.add_argument("--list-findings", action=ListFindings, known=known,
                        help="print every finding this check can report, with what it means, and end")
    parser.add_argument("--expect", nargs="+", metavar="ID", choices=known,
                        help="the file is meant to be faulty: pass exactly when "
                             "these findings, and no others, appear")


def report_findings(path, findings, expect, clean_message, known):
    """Prints the findings, (identifier, text) pairs, each one of known;
    returns the exit status."""
    unknown = sorted({identifier for identifier, _ in findings} - set(known))
    if unknown:
        raise SystemExit(f"{path}: findings missing from the checker's list: {' '.join(unknown)}")
    for identifier, text in findings:
        print(f"{path}: {identifier}: {text}")
    found = {identifier for identifier, _ in findings}
    if expect is not None:
        expected = set(expect)
        if found == expected:
            print(f"{path}: found exactly the expected {' '.join(sorted(expected))}")
            return 0
        print(f"{path}: expected {' '.join(sorted(expected))}, "
              f"found {' '.join(sorted(found)) or 'nothing'}")
        return 1
    if not findings:
        print(f"{path}: {clean_message}")
    return 1 if findings else 0
