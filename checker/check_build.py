#!/usr/bin/python3
"""Checks a driver writer's own build of the range-table routines, the file
they ship: the kernel-code checks of check_kernel_code.py, then, for an
image, the routines' tests and audits on the emulated CPU
(emulator/), in the image's own calling convention.

The file is a PE image (.sys, .dll, .exe) of either word width, or a COFF or
ELF object of range_table.cpp. A PE image's functions come from its PDB
(--pdb, whose GUID and age must be the image's debug record's), else from its
COFF symbols, else from its exports; names in any x86 decoration. A routine
the file holds no function for (inlined into every caller, or dropped as
unused) is named, and the others are still checked; the emulated run needs
all of them. An object is checked statically only: it has no addresses to
run at.

Prints one line per finding, "FILE: ID: text", then the summary: the symbols
read, each routine and where it lies, the convention and what ran. Directions
of branches that the tests never take are listed after the findings, not
judged: a compiler may leave branches that no call can take.

Exit status: 0 with no finding; 1 with findings; 2 when the file cannot be
checked, with the problem in one line on standard error. --sarif writes the
findings as SARIF 2.1.0, one result per finding, its ID the ruleId.

scripts/check-build.sh runs it with the build's routines, searches, stack
budget and emulated runner.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from binary_file import Binary, CannotCheck  # noqa: E402
from check_kernel_code import COST_FINDINGS, FINDINGS, PLACEMENT_FINDINGS, check_routines  # noqa: E402
from kernel_code_policy import INDIRECT_BRANCH_FINDING, OUTSIDE_CALL_FINDING  # noqa: E402
from extract_image import convention_of, extract  # noqa: E402
from finding_report import listed_findings  # noqa: E402

# Findings of routines that leave their own code, for code the emulated CPU
# does not model: a call out returns at once, which under stdcall leaves the
# callee's arguments on the stack, and the run would judge that, not the
# routines.
LEAVING_FINDINGS = {OUTSIDE_CALL_FINDING, INDIRECT_BRANCH_FINDING}
SARIF_SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"


def pe_has_coff_symbols(path):
    """Whether a PE image keeps a COFF symbol table, as MinGW's do. A file
    pefile cannot read has none here; Binary names its problem."""
    import pefile
    try:
        header = pefile.PE(path, fast_load=True).FILE_HEADER
    except pefile.PEFormatError:
        return False
    return header.PointerToSymbolTable != 0 and header.NumberOfSymbols != 0


def load(path, pdb, nm):
    if not os.path.isfile(path):
        raise CannotCheck(f"{path}: no such file")
    if pdb is not None and not os.path.isfile(pdb):
        raise CannotCheck(f"{pdb}: no such file")
    with open(path, "rb") as f:
        is_pe = f.read(2) == b"MZ"
    if pdb is not None and not is_pe:
        raise CannotCheck(f"{path}: a PDB belongs to a PE image, and this is none")
    use_nm = nm if is_pe and pdb is None and pe_has_coff_symbols(path) else None
    return Binary(path, use_nm, pdb)


def emulate(model, args, known, findings, notes):
    """The emulated run, its findings (of known) added; what ran, as text."""
    binary = model.binary
    convention = convention_of(model)
    with tempfile.TemporaryDirectory(prefix="check-build.") as work:
        extract(model, work)
        run = subprocess.run([args.runner, work, "--stack-budget", str(args.stack_budget), "--report"],
                             capture_output=True, text=True)
        if run.returncode not in (0, 1):
            problem = (run.stderr.strip().splitlines() or [f"exited with {run.returncode}"])[-1]
            raise CannotCheck(f"{binary.path}: the emulated run failed to start: {problem}")
    name = re.escape(os.path.basename(binary.path))
    line = re.compile(rf"^{name}: ({'|'.join(map(re.escape, known))}): (.*)$")
    reported = [m for m in map(line.match, run.stdout.splitlines()) if m]
    if run.returncode == 1 and not reported:
        # A failed run that names no finding this checker knows must not pass.
        problem = (run.stdout.strip().splitlines() or ["no output"])[-1]
        raise CannotCheck(f"{binary.path}: the emulated run failed and named no known finding: {problem}")
    for m in reported:
        if m[1] == "coverage":
            notes.append(m[2])
        else:
            findings.append((m[1], m[2]))
    tests = re.search(r"(\d+) tests from (\d+) test suites ran", run.stdout)
    calls = re.search(r": (\d+) calls; deepest stack (\d+) bytes", run.stdout)
    ran = f"{tests[1]} tests" if tests else "the tests"
    if calls:
        ran += f", {calls[1]} calls, deepest stack {calls[2]} bytes"
    return convention, ran


def sarif(path, findings, problem):
    results = [{
        "ruleId": identifier,
        "level": "warning" if identifier in COST_FINDINGS else "error",
        "message": {"text": text},
        "locations": [{"physicalLocation": {"artifactLocation": {"uri": os.path.abspath(path)}}}],
    } for identifier, text in findings]
    run = {
        "tool": {"driver": {
            "name": "check-build",
            "rules": [{"id": identifier} for identifier in sorted({i for i, _ in findings})],
        }},
        "invocations": [{"executionSuccessful": problem is None}],
        "results": results,
    }
    if problem is not None:
        run["invocations"][0]["toolExecutionNotifications"] = [{"level": "error", "message": {"text": problem}}]
    return {"$schema": SARIF_SCHEMA, "version": "2.1.0", "runs": [run]}


def check(args):
    """Findings, notes on untaken branches, and the summary's lines."""
    binary = load(args.file, args.pdb, args.nm)
    routines = [r for r in args.routines if r in binary.functions]
    absent = [r for r in args.routines if r not in binary.functions]
    if not routines:
        record = getattr(binary, "debug_record", None)
        hint = f"; give --pdb (its debug record names {record[2]})" if record and not args.pdb else ""
        raise CannotCheck(f"{args.file}: no symbol names a range-table routine ({binary.symbol_source}){hint}")
    source = f"the PDB {args.pdb}" if args.pdb else f"its {binary.symbol_source}"
    summary = [f"symbols: {source}"]
    if absent:
        summary.append("no function of its own (inlined into every caller, dropped as unused, "
                       f"or named by no symbol read): {' '.join(absent)}")
    places = []
    for r in routines:
        section = binary.section_at(binary.functions[r])
        decoration = binary.conventions.get(r)
        places.append(f"{r} at {binary.functions[r]:#x} in {section.name if section else '?'}"
                      + (f" ({decoration[0]})" if decoration else ""))
    summary.append("routines: " + "; ".join(places))
    own = sorted(n for n, a in binary.functions.items() if binary.in_page(a) and n not in args.routines)
    if own:
        summary.append(f"PAGE also holds the driver's own, not judged: {' '.join(own)}")

    present = set(routines)
    findings, report, model = check_routines(binary, present, args.stack_budget,
                                             [r for r in args.inlined if r in present], own_page=False)
    findings = [(i, f"a cost, not a breach: {t}" if i in COST_FINDINGS else t) for i, t in findings]
    if report:
        summary.append(f"stack: {report}")
    emulated = listed_findings(args.runner)
    ran = ["the kernel-code checks"]
    notes = []
    if binary.is_object:
        summary.append("emulated run: none, an object has no addresses to run at")
    elif absent:
        summary.append(f"emulated run: none, its tests call every routine: {' '.join(absent)} missing")
    elif any(f[0] in PLACEMENT_FINDINGS for f in findings):
        summary.append("emulated run: none, the routines are not all in PAGE")
    elif any(f[0] in LEAVING_FINDINGS for f in findings):
        summary.append("emulated run: none, the routines leave their own code")
    else:
        convention, what = emulate(model, args, emulated, findings, notes)
        summary.append(f"convention: {convention}")
        ran.append(f"the case table, audits and coverage on the emulated CPU ({what})")
    summary.append("ran: " + "; ".join(ran))
    unknown = sorted({i for i, _ in findings} - set(FINDINGS) - set(emulated))
    if unknown:
        raise SystemExit(f"{args.file}: findings missing from the checkers' lists: {' '.join(unknown)}")
    return findings, notes, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--pdb", help="the image's PDB")
    parser.add_argument("--sarif", metavar="OUT", help="write the findings to OUT as SARIF 2.1.0")
    parser.add_argument("--routines", nargs="+", required=True, metavar="NAME")
    parser.add_argument("--inlined", nargs="+", default=[], metavar="NAME",
                        help="routines that must call no other routine")
    parser.add_argument("--stack-budget", type=int, required=True, metavar="BYTES")
    parser.add_argument("--runner", required=True, help="the emulated runner, emulated_test")
    parser.add_argument("--nm", default="llvm-nm", help="the nm that reads a PE image's COFF symbols")
    args = parser.parse_args()

    findings, problem = [], None
    try:
        findings, notes, summary = check(args)
    except CannotCheck as e:
        problem = str(e)
    if args.sarif:
        with open(args.sarif, "w") as f:
            json.dump(sarif(args.file, findings, problem), f, indent=1)
    if problem is not None:
        print(f"check-build: cannot check {problem}", file=sys.stderr)
        return 2
    for identifier, text in findings:
        print(f"{args.file}: {identifier}: {text}")
    for text in notes:
        print(f"{args.file}: coverage, not judged: {text}")
    for text in summary:
        print(f"{args.file}: {text}")
    print(f"{args.file}: {len(findings)} findings" if findings else f"{args.file}: no findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
