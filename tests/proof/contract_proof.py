#!/usr/bin/env python3
"""The proof of the range-table routines with Frama-C's WP plug-in, as tests.

Each command is one ctest test of the proof build (tests/proof/CMakeLists.txt):

  prove     one proof on one machine model: "routines", routines/range_table.cpp
            against the contracts in its header, or "caller",
            tests/proof/port_table_caller.c from the header alone. It fails
            naming each goal not proved.
  control   goals of one function proved against the intact header, within
            the time a weakened run gives them: the fixture of the weakened
            runs that target them.
  weakened  the proof of one goal with one contract clause deleted from a
            copy of the header: passes only if the goal is then not proved.
  table     the weakened-clause table against the header: every named clause
            of every contract is weakened or exempt, and every line names
            exactly one clause.
  cmake     writes the CMake calls that register one test for each line of
            the table and one control for each function the lines target.
  provers   registers the provers in a Why3 configuration of the build's own.

The table (weakened_clauses.txt) is read by this module alone. A clause is
named "name", or "behavior.name" for a clause inside a behavior.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

PROOFS = ("routines", "caller")
EXEMPT = "exempt"


class ProofError(Exception):
    """A fault that stops a check: its message names what went wrong."""


# ---------------------------------------------------------------- contracts

# The clause kinds that take a name; the others (assumes, complete
# behaviors, disjoint behaviors) are passed over.
NAMED_KINDS = ("requires", "assigns", "ensures")
# ACSL binders end at a ';' of their own, which is not the end of a clause.
BINDER = re.compile(r"\\(forall|exists|let)\b")
CONTRACT = re.compile(r"/\*@(.*?)\*/", re.S)
DECLARATOR = re.compile(r"\s*[A-Za-z_][\w\s\*]*?\b([A-Za-z_]\w*)\s*\(")
CLAUSE_HEAD = re.compile(r"(requires|assigns|ensures|assumes)\b\s*(?:([A-Za-z_]\w*)\s*:(?!:))?")
BEHAVIOR_HEAD = re.compile(r"behavior\s+([A-Za-z_]\w*)\s*:")


@dataclass(frozen=True)
class Clause:
    routine: str
    name: str  # "name" or "behavior.name"; "" for an unnamed clause
    kind: str
    start: int  # offsets in the header text, the ';' included in the span
    end: int


def _skip_blank(text, i):
    """The offset of the first character from I on that is neither space nor
    part of a '//' comment."""
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if not text.startswith("//", i):
            return i
        newline = text.find("\n", i)
        i = len(text) if newline < 0 else newline


def _statements(body, offset):
    """Splits a contract's text into its statements: (start, end) spans, each
    ending after its terminating ';'. '//' comments and the ';' of binders
    are skipped."""
    spans = []
    start = None
    pending_binders = 0
    i = 0
    while i < len(body):
        if body.startswith("//", i):
            newline = body.find("\n", i)
            i = len(body) if newline < 0 else newline
            continue
        char = body[i]
        if start is None and not char.isspace():
            start = i
        if char == "\\":
            binder = BINDER.match(body, i)
            if binder:
                pending_binders += 1
                i = binder.end()
                continue
        if char == ";":
            if pending_binders:
                pending_binders -= 1
            else:
                spans.append((offset + start, offset + i + 1))
                start = None
        i += 1
    if start is not None and body[start:].strip():
        raise ProofError(f"a contract ends in an unterminated clause: {body[start:].strip()[:60]!r}")
    return spans


def contract_clauses(header):
    """Every clause of every routine's contract in the header text, in order.
    A contract is a /*@ ... */ comment followed directly by a declaration:
    the routine's second one, after the plain declarations of the interface,
    which Frama-C joins to the first."""
    clauses = []
    for contract in CONTRACT.finditer(header):
        declarator = DECLARATOR.match(header, contract.end())
        if not declarator:
            continue  # definitions of predicates and logic functions
        routine = declarator.group(1)
        behavior = ""
        for start, end in _statements(contract.group(1), contract.start(1)):
            statement = header[start:end]
            head = BEHAVIOR_HEAD.match(statement)
            if head:
                behavior = head.group(1)
                start = _skip_blank(header, start + head.end())
                statement = header[start:end]
            elif re.match(r"(complete|disjoint)\s+behaviors\b", statement):
                behavior = ""
                continue
            clause = CLAUSE_HEAD.match(statement)
            if not clause:
                continue
            name = clause.group(2) or ""
            if name and behavior:
                name = f"{behavior}.{name}"
            clauses.append(Clause(routine, name, clause.group(1), start, end))
    return clauses


def find_clause(header, routine, name):
    """The one clause of ROUTINE's contract named NAME, or ProofError."""
    clauses = [c for c in contract_clauses(header) if c.routine == routine]
    if not clauses:
        raise ProofError(f"no contract of {routine} in the header")
    found = [c for c in clauses if c.name == name]
    if len(found) != 1:
        raise ProofError(f"{routine}'s contract has {len(found)} clauses named {name}, not one")
    return found[0]


def weaken(header, routine, name):
    """The header text without the clause of ROUTINE's contract named NAME.
    Lines that held only the clause go with it."""
    clause = find_clause(header, routine, name)
    line_start = header.rfind("\n", 0, clause.start) + 1
    line_end = header.find("\n", clause.end)
    line_end = len(header) if line_end < 0 else line_end
    if not header[line_start:clause.start].strip() and not header[clause.end:line_end].strip():
        return header[:line_start] + header[line_end + 1:]
    return header[:clause.start] + header[clause.end:]


# -------------------------------------------------------------------- table

@dataclass(frozen=True)
class Weakened:
    """A clause whose deletion the named goal must catch."""
    routine: str
    clause: str
    proof: str
    function: str
    goal: str  # "name", or "behavior.name" in a behavior
    line: int

    @property
    def test(self):
        return f"weakened.{self.routine}.{self.clause}"


@dataclass(frozen=True)
class Exemption:
    """A clause whose deletion no proof can catch, and why."""
    routine: str
    clause: str
    reason: str
    line: int


def read_table(text, source="table"):
    """The lines of the weakened-clause table: "ROUTINE CLAUSE PROOF FUNCTION
    GOAL", or "ROUTINE CLAUSE exempt REASON...". '#' starts a comment line."""
    entries = []
    seen = {}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        where = f"{source}:{number}"
        if len(fields) >= 4 and fields[2] == EXEMPT:
            entry = Exemption(fields[0], fields[1], " ".join(fields[3:]), number)
        elif len(fields) == 5 and fields[2] in PROOFS:
            entry = Weakened(*fields, number)
        else:
            raise ProofError(f"{where}: expected 'ROUTINE CLAUSE PROOF FUNCTION GOAL' with PROOF one of "
                             f"{', '.join(PROOFS)}, or 'ROUTINE CLAUSE {EXEMPT} REASON', not {line.strip()!r}")
        key = (entry.routine, entry.clause)
        if key in seen:
            raise ProofError(f"{where}: {entry.routine} {entry.clause} is already on line {seen[key]}")
        seen[key] = number
        entries.append(entry)
    return entries


def table_findings(header, entries):
    """What keeps the table from covering the header's contracts exactly, one
    finding a line: a named clause neither weakened nor exempt, a line naming
    no clause or several, an unnamed clause."""
    clauses = contract_clauses(header)
    listed = {(e.routine, e.clause) for e in entries}
    findings = []
    for entry in entries:
        try:
            find_clause(header, entry.routine, entry.clause)
        except ProofError as error:
            findings.append(f"line {entry.line}, {entry.routine} {entry.clause}: {error}")
    for clause in clauses:
        if clause.kind in NAMED_KINDS and not clause.name:
            findings.append(f"{clause.routine}: an unnamed {clause.kind} clause")
        elif clause.name and (clause.routine, clause.name) not in listed:
            findings.append(f"{clause.routine} {clause.name}: neither weakened nor exempt in the table")
    return findings


def control_goals(entries):
    """The goals each (proof, function) pair must prove against the intact
    header: {(proof, function): [goal names without their behavior]}."""
    goals = {}
    for entry in entries:
        if isinstance(entry, Weakened):
            names = goals.setdefault((entry.proof, entry.function), [])
            name = entry.goal.rpartition(".")[2]
            if name not in names:
                names.append(name)
    return goals


def cmake_calls(entries):
    """The CMake calls that register the table's tests: a control for each
    function the weakened runs target, then each weakened run."""
    lines = [f"proof_control({proof} {function} {' '.join(goals)})"
             for (proof, function), goals in control_goals(entries).items()]
    lines += [f"proof_weakened({e.routine} {e.clause} {e.proof} {e.function} {e.goal})"
              for e in entries if isinstance(e, Weakened)]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ reports

@dataclass(frozen=True)
class Report:
    proved: int
    total: int
    unproved: list  # "function: goal (status)" for each goal not proved


def read_report(path):
    """Totals and unproved goals of WP's JSON report, or ProofError."""
    path = Path(path)
    try:
        report = json.loads(path.read_text())
    except FileNotFoundError:
        raise ProofError(f"no report {path}") from None
    except (OSError, ValueError) as error:
        raise ProofError(f"report {path} is not JSON: {error}") from None
    try:
        totals = report["wp:global"]["wp:main"]
        proved, total = totals.get("valid", 0), totals["total"]
        unproved = []
        for function, properties in report["wp:functions"].items():
            for prop, stats in properties.items():
                if prop == "wp:section":
                    continue
                main = stats["wp:main"]
                if main.get("valid", 0) < main["total"]:
                    status = ", ".join(f"{n} {k}" for k, n in main.items() if k not in ("total", "valid", "rank"))
                    unproved.append(f"{function}: {prop} ({status or 'not proved'})")
    except (KeyError, TypeError, AttributeError) as error:
        raise ProofError(f"report {path} is not a WP report: no {error}") from None
    if not isinstance(proved, int) or not isinstance(total, int) or not 0 <= proved <= total:
        raise ProofError(f"report {path} is not a WP report: {proved} of {total} goals proved")
    return Report(proved, total, unproved)


# --------------------------------------------------------------------- runs

@dataclass(frozen=True)
class Setup:
    frama_c: str
    routines: Path  # the directory of the intact header and its source
    caller: Path
    out: Path
    par: int
    timeout: int


def wp_run(setup, out, proof, machdep, include, options):
    """One Frama-C/WP run of PROOF against the header in INCLUDE, its report
    and log in OUT. The routines' own proof keeps each local one variable
    (-wp-no-let), so that the provers see an index and the entry it selects
    as the same term. The caller stores its tables as words cast to
    RANGE_TABLE *, which only the Typed+cast memory model follows."""
    out.mkdir(parents=True, exist_ok=True)
    report, log = out / "run.json", out / "run.log"
    report.unlink(missing_ok=True)
    if proof == "caller":
        source, model = setup.caller, ["-wp-model", "Typed+cast"]
    else:
        source, model = include / "range_table.cpp", ["-wp-no-let"]
    command = [setup.frama_c, "-machdep", machdep, f"-cpp-extra-args=-x c -I{include}", str(source),
               "-wp", "-wp-rte", "-wp-prover", "z3,cvc4", "-wp-timeout", str(setup.timeout),
               "-wp-par", str(setup.par), "-wp-cache", "none", "-wp-report-json", str(report),
               *model, *options]
    with log.open("w") as output:
        try:
            status = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT).returncode
        except OSError as error:
            raise ProofError(f"cannot start {setup.frama_c}: {error}") from None
    if status != 0:
        raise ProofError(f"Frama-C failed (exit status {status}); its log, {log}:\n{_tail(log)}")
    try:
        return read_report(report)
    except ProofError as error:
        raise ProofError(f"{error}; Frama-C's log, {log}:\n{_tail(log)}") from None


def _tail(log, lines=30):
    return "\n".join(log.read_text(errors="replace").splitlines()[-lines:])


def goal_options(function, goal):
    """WP's options selecting FUNCTION's goal GOAL ("name", or
    "behavior.name" in a behavior)."""
    behavior, _, name = goal.rpartition(".")
    return ["-wp-fct", function, *(["-wp-bhv", behavior] if behavior else []), f"-wp-prop={name}"]


def prove(setup, proof, machdep):
    report = wp_run(setup, setup.out, proof, machdep, setup.routines, [])
    print(f"{proof}, {machdep}: {report.proved} / {report.total} goals proved")
    if report.total == 0 or report.unproved:
        raise ProofError("\n".join(["not proved: " + goal for goal in report.unproved]
                                   or ["the proof has no goals"]))


def control(setup, proof, function, goals):
    report = wp_run(setup, setup.out, proof, "x86_32", setup.routines,
                    ["-wp-fct", function, "-wp-prop=" + ",".join(goals)])
    print(f"{proof}, {function} against the intact header: {report.proved} / {report.total} goals "
          f"proved within {setup.timeout}s")
    if report.total == 0 or report.unproved:
        raise ProofError("\n".join([f"not proved within {setup.timeout}s against the intact header: {goal}"
                                    for goal in report.unproved] or [f"no goal {', '.join(goals)} in {function}"]))


def weakened(setup, routine, clause, proof, function, goal):
    header = (setup.routines / "range_table.h").read_text()
    setup.out.mkdir(parents=True, exist_ok=True)
    (setup.out / "range_table.h").write_text(weaken(header, routine, clause))
    shutil.copy(setup.routines / "range_table.cpp", setup.out)
    report = wp_run(setup, setup.out, proof, "x86_32", setup.out, goal_options(function, goal))
    if report.total == 0:
        raise ProofError(f"no goal {goal} in {function}: the {proof} proof selects none")
    if not report.unproved:
        raise ProofError(f"{routine} without {clause}: {function}'s {goal} still proved "
                         f"({report.proved} / {report.total} goals), so the {proof} proof cannot tell")
    print(f"{routine} without {clause}: {function}'s {goal} not proved, as it must not be "
          f"({report.proved} / {report.total} goals)")


def check_table(table, header):
    entries = read_table(table.read_text(), table.name)
    findings = table_findings(header.read_text(), entries)
    for entry in entries:
        if isinstance(entry, Exemption):
            print(f"exempt, {entry.routine} {entry.clause}: {entry.reason}")
    if findings:
        raise ProofError("\n".join(f"{table.name}: {finding}" for finding in findings))
    print(f"{sum(isinstance(e, Weakened) for e in entries)} clauses weakened, "
          f"{sum(isinstance(e, Exemption) for e in entries)} exempt: every named clause of {header.name}")


def write_why3_config(why3, path):
    """Registers the provers found on this machine in the Why3 configuration
    at PATH. Why3 stops a prover at 1000 MB by default; Z3 needs more on the
    goals about an insertion's moved entries, and reports running out of
    memory. Frama-C 25 has no -wp-memlimit and passes Why3 only its debug
    flags (-wp-why3-opt), so the limit can only live in this file."""
    path.unlink(missing_ok=True)
    detect = subprocess.run([why3, "config", "detect"], env={**os.environ, "WHY3CONFIG": str(path)},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if detect.returncode != 0 or not path.is_file():
        raise ProofError(f"why3 config detect failed (exit status {detect.returncode}):\n{detect.stdout}")
    config, count = re.subn(r"(?m)^memlimit = .*$", "memlimit = 4000", path.read_text())
    if count != 1:
        raise ProofError(f"{path} has {count} memlimit settings, not one")
    path.write_text(config)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    run = parser.add_argument_group("Frama-C runs (prove, control, weakened)")
    run.add_argument("--frama-c", default="frama-c")
    run.add_argument("--routines", type=Path, help="directory of range_table.h and range_table.cpp")
    run.add_argument("--caller", type=Path, help="the caller's source")
    run.add_argument("--out", type=Path, help="directory of the run's files, its report and log")
    run.add_argument("--par", type=int, help="provers run side by side")
    run.add_argument("--timeout", type=int, help="seconds per goal and prover")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("prove").add_argument("target", nargs=2, metavar=("PROOF", "MACHDEP"))
    control_parser = commands.add_parser("control")
    control_parser.add_argument("proof", choices=PROOFS)
    control_parser.add_argument("function")
    control_parser.add_argument("goals", nargs="+", metavar="GOAL")
    commands.add_parser("weakened").add_argument(
        "target", nargs=5, metavar=("ROUTINE", "CLAUSE", "PROOF", "FUNCTION", "GOAL"))
    table_parser = commands.add_parser("table")
    table_parser.add_argument("table", type=Path)
    table_parser.add_argument("header", type=Path)
    cmake_parser = commands.add_parser("cmake")
    cmake_parser.add_argument("table", type=Path)
    cmake_parser.add_argument("output", type=Path)
    provers_parser = commands.add_parser("provers")
    provers_parser.add_argument("--why3", default="why3")
    provers_parser.add_argument("output", type=Path)

    args = parser.parse_args(argv)
    try:
        if args.command == "table":
            check_table(args.table, args.header)
        elif args.command == "cmake":
            args.output.write_text(cmake_calls(read_table(args.table.read_text(), args.table.name)))
        elif args.command == "provers":
            write_why3_config(args.why3, args.output)
        else:
            missing = [f"--{name}" for name in ("routines", "caller", "out", "par", "timeout")
                       if getattr(args, name) is None]
            if missing:
                parser.error(f"{args.command} needs {', '.join(missing)}")
            setup = Setup(args.frama_c, args.routines, args.caller, args.out, args.par, args.timeout)
            if args.command == "prove":
                prove(setup, *args.target)
            elif args.command == "control":
                control(setup, args.proof, args.function, args.goals)
            else:
                weakened(setup, *args.target)
    except ProofError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
