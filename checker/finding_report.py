"""How the binary checks report: one line per finding, "FILE: ID: text",
where ID is a stable identifier that tests match instead of the wording.
A finding about one instruction carries its address (Finding); where the
file's debug info gives that address a source line, the line reads
"SOURCE:LINE: ID: text", as a compiler's diagnostic does.
Each checker lists every identifier it can report, with what it means, in
its FINDINGS, prints that list with --list-findings, and reports no other;
every_finding_fires.py holds the tests to that list.

A check given --expect ID... is run on a file meant to be faulty: it passes
exactly when the findings are those identifiers, no more and no fewer.

Every check's last line says that it checked the file, and its verdict:
"FILE: checked, no findings[: what holds]", "FILE: checked, N findings" or
"FILE: checked, found exactly the expected ID...", so that a test can tell
a check that ran from one that never did.
"""


import argparse
import subprocess
import sys


class Finding(tuple):
    """A finding: (identifier, text), unpacked as a pair, and the address of
    the instruction it concerns, or None. The address is the file's own, as
    binary_file.Binary numbers it; source_lines.py turns it into a line."""

    def __new__(cls, identifier, text, address=None):
        finding = super().__new__(cls, (identifier, text))
        finding.address = address
        return finding

    def with_text(self, text):
        return Finding(self[0], text, self.address)


def finding_line(path, finding, line=None):
    """The printed line of a finding: at its source line, (file, number),
    where one is known, else at the file checked."""
    where = f"{line[0]}:{line[1]}" if line else path
    return f"{where}: {finding[0]}: {finding[1]}"


def run_checker(main, name):
    """Runs a checker's main and exits with its status; any failure of the
    checker's own, an exception included, is status 2 with one line on
    standard error, never a status that a finding would give."""
    try:
        status = main()
    except SystemExit as e:
        if isinstance(e.code, int) or e.code is None:
            raise
        print(f"{name}: {str(e.code).splitlines()[0]}", file=sys.stderr)
        status = 2
    except Exception as e:  # noqa: BLE001: whatever fails, the file was not checked
        print(f"{name}: failed: {type(e).__name__}: {e}".splitlines()[0], file=sys.stderr)
        status = 2
    sys.exit(status)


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
    """What a checker or runner prints with --list-findings: {identifier:
    what it means}, in its order."""
    listing = subprocess.run([program, "--list-findings"], capture_output=True, text=True,
                             check=True).stdout
    return {identifier: meaning.strip()
            for identifier, _, meaning in (line.partition(":") for line in listing.splitlines())}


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
            print(f"{path}: checked, found exactly the expected {' '.join(sorted(expected))}")
            return 0
        print(f"{path}: checked, expected {' '.join(sorted(expected))}, "
              f"found {' '.join(sorted(found)) or 'nothing'}")
        return 1
    if findings:
        print(f"{path}: checked, {len(findings)} findings")
        return 1
    print(f"{path}: checked, no findings: {clean_message}")
    return 0
