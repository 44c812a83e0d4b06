#!/usr/bin/python3
"""Checks a driver writer's own build of the range-table routines, the file
they ship: the kernel-code checks of check_kernel_code.py, then, for an
image, the routines' tests and audits on the emulated CPU
(emulator/), in the image's own calling convention.

scripts/check-build.sh runs it with the build's routines, searches, stack
budget and emulated runner; its opening comment gives the inputs, the
output and the exit statuses.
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
from check_kernel_code import (COMPILE_FAILED, COST_FINDINGS, FINDINGS, PLACEMENT_FINDINGS,  # noqa: E402
                               check_routines)
from console_check import CONSOLE_IN_PAGE, MISSING_CONSOLE, SCENARIO_CALLS  # noqa: E402
from kernel_code_policy import INDIRECT_BRANCH_FINDING, OUTSIDE_CALL_FINDING  # noqa: E402
from extract_image import convention_of, extract  # noqa: E402
from finding_report import Finding, finding_line, listed_findings, run_checker  # noqa: E402
from page_check import CODE_SECTION_OUTSIDE_PAGE, STRANGER_IN_PAGE  # noqa: E402
from sarif import sarif_log  # noqa: E402
from source_lines import NoSymbolizer, source_lines  # noqa: E402
import static_library  # noqa: E402

# What the emulated run lists but this checker reports as notes, not
# findings: the branches the tests never take.
NOTE_FINDINGS = {"coverage"}
# The kernel-code check's findings about the project's own builds (the
# console, a PAGE of the routines alone, and the compile it runs first),
# none of which a driver writer's file is held to.
NOT_REPORTED = {COMPILE_FAILED, MISSING_CONSOLE, CONSOLE_IN_PAGE, SCENARIO_CALLS, STRANGER_IN_PAGE,
                CODE_SECTION_OUTSIDE_PAGE}
# Findings of routines that leave their own code, for code the emulated CPU
# does not model: a call out returns at once, which under stdcall leaves the
# callee's arguments on the stack, and the run would judge that, not the
# routines.
LEAVING_FINDINGS = {OUTSIDE_CALL_FINDING, INDIRECT_BRANCH_FINDING}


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
    line = re.compile(rf"^{name}: ({'|'.join(map(re.escape, known))}): ((?:(0x[0-9a-f]+): )?.*)$")
    reported = [m for m in map(line.match, run.stdout.splitlines()) if m]
    if run.returncode == 1 and not reported:
        # A failed run that names no finding this checker knows must not pass.
        problem = (run.stdout.strip().splitlines() or ["no output"])[-1]
        raise CannotCheck(f"{binary.path}: the emulated run failed and named no known finding: {problem}")
    for m in reported:
        finding = Finding(m[1], m[2], int(m[3], 16) if m[3] else None)
        (notes if m[1] in NOTE_FINDINGS else findings).append(finding)
    tests = re.search(r"(\d+) tests from (\d+) test suites ran", run.stdout)
    calls = re.search(r": (\d+) calls; deepest stack (\d+) bytes", run.stdout)
    ran = f"{tests[1]} tests" if tests else "the tests"
    if calls:
        ran += f", {calls[1]} calls, deepest stack {calls[2]} bytes"
    return convention, ran


def rules(runner):
    """Every finding this checker can report: {ID: meaning}, as the kernel-code
    checks and the emulated runner list them. An ID both report, such as
    stack-budget, has both meanings."""
    listed = {i: meaning for i, meaning in FINDINGS.items() if i not in NOT_REPORTED}
    for identifier, meaning in listed_findings(runner).items():
        if identifier not in NOTE_FINDINGS:
            listed[identifier] = f"{listed[identifier]}; {meaning}" if identifier in listed else meaning
    return listed


def check_library(args):
    """A static library's member that defines the routines, checked as the
    object it is."""
    with static_library.member_with_routines(args.file, args.routines) as (member, path):
        try:
            binary, findings, notes, summary, lines = check(argparse.Namespace(**{**vars(args), "file": path}))
        except CannotCheck as e:
            raise CannotCheck(str(e).replace(path, f"{args.file}({member})")) from e
    return binary, findings, notes, [f"library member: {member}"] + summary, lines


def check(args):
    """The file read, its findings, notes on untaken branches, the summary's
    lines, and the source line of each address they name."""
    if os.path.isfile(args.file) and static_library.is_archive(args.file):
        return check_library(args)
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
    # Findings of no one instruction come as bare (ID, text) pairs.
    findings = [f if isinstance(f, Finding) else Finding(*f) for f in findings]
    findings = [f.with_text(f"a cost, not a breach: {f[1]}") if f[0] in COST_FINDINGS else f for f in findings]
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
    unknown = sorted({i for i, _ in findings} - set(rules(args.runner)))
    if unknown:
        raise RuntimeError(f"{args.file}: findings missing from the checkers' lists: {' '.join(unknown)}")
    # Read while the file is at hand: a library's member is only for the check.
    placed = [f.address for f in findings + notes if f.address is not None]
    lines = source_lines(binary, placed, args.pdb)
    if placed:
        debug_info = "the PDB given" if args.pdb else "its debug info"
        summary.append(f"source lines: {len(set(placed) & lines.keys())} of {len(set(placed))} "
                       f"addresses found, from {debug_info}")
    return binary, findings, notes, summary, lines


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

    binary, findings, notes, lines, problem = None, [], [], {}, None
    try:
        binary, findings, notes, summary, lines = check(args)
    except (CannotCheck, NoSymbolizer) as e:
        problem = str(e)
    if args.sarif:
        with open(args.sarif, "w") as f:
            json.dump(sarif_log(args.file, binary, findings, lines, rules(args.runner),
                                {i: "warning" for i in COST_FINDINGS}, problem), f, indent=1)
    if problem is not None:
        print(f"check-build: cannot check {problem}", file=sys.stderr)
        return 2
    for finding in findings:
        print(finding_line(args.file, finding, lines.get(finding.address)))
    for note in notes:
        print(finding_line(args.file, Finding("coverage, not judged", note[1]), lines.get(note.address)))
    for text in summary:
        print(f"{args.file}: {text}")
    print(f"{args.file}: checked, {len(findings)} findings" if findings else f"{args.file}: checked, no findings")
    return 1 if findings else 0


if __name__ == "__main__":
    run_checker(main, "check-build")
