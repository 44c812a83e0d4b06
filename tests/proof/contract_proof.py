#!/usr/bin/env python3
"""The proof of the range-table routines with Frama-C's WP plug-in, as tests.

Each command but refresh and function is one ctest test of the proof build
(tests/proof/CMakeLists.txt). Every Frama-C run decides each goal by prover
steps, its limit reckoned from the record of the intact proof
(goal_steps.txt); seconds are a backstop alone.

  prove     one proof on one machine model: "routines", routines/range_table.cpp
            against the contracts in its header, or "caller",
            tests/proof/port_table_caller.c from the header alone, each goal
            given only the prover the record names. It fails naming each goal
            not proved, and when the record does not name exactly its goals.
  function  one function's goals alone, on the machine models given.
  control   goals of one function proved against the intact header, each
            within the steps its weakened runs give it: the fixture of the
            weakened runs that target them.
  weakened  the proof of one goal with one contract clause deleted from a
            copy of the header: passes only if the goal is then not proved.
  refresh   proves every goal afresh with both provers and rewrites the
            record: each goal's prover and steps.
  table     the weakened-clause table against the header: every named clause
            of every contract is weakened or exempt, and every line names
            exactly one clause.
  cmake     writes the CMake calls that register one test for each line of
            the table and one control for each function the lines target.
  provers   registers the provers in a Why3 configuration of the build's own.
  limits    prints each main run's step limit, as the record gives it: the
            limit a proof of a driver's own calls can take (README.md).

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
from dataclasses import dataclass, replace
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


# ------------------------------------------------------------------- record

# The provers the proof calls, as -wp-prover names them.
PROVERS = ("z3", "cvc4")
QED = "Qed"  # WP's own simplifier: a goal it proves needs no prover
GOAL_LINE = re.compile(r"^\[wp\] \[([^\]]+)\] Goal (\S+)(?: : ([A-Za-z][A-Za-z ]*?))?(?: \(|\s*$)")
STEPS = re.compile(r"\((\d+)\)")


@dataclass(frozen=True)
class GoalResult:
    prover: str  # "Z3:4.8.12", "CVC4:1.8", "Qed", "Script" for a replayed goal, or
    #              "Failed" for a goal that several provers failed
    status: str  # "Valid", "Unknown", "Step limit", "Timeout", ...
    steps: int   # 0 where the line gives none


def read_goal_lines(text):
    """Each goal's result, as WP's log names them at -wp-verbose 2: "[wp]
    [Z3 4.8.12] Goal typed_F_ensures_a : Valid (Qed:3ms) (50ms) (97472)"."""
    results = {}
    for line in text.splitlines():
        match = GOAL_LINE.match(line)
        if not match:
            continue
        steps = STEPS.findall(line)  # the last count in parentheses, before any "(Stronger)"
        prover = match.group(1).replace(" ", ":", 1)
        result = GoalResult(prover, match.group(3) or prover, int(steps[-1]) if steps else 0)
        # Where both provers report on a goal, the one that proved it counts.
        if match.group(2) not in results or result.status == "Valid":
            results[match.group(2)] = result
    return results


@dataclass
class Record:
    """The committed record of the intact proof: for each goal of each run,
    the prover that proves it and the steps it takes; and the margin and the
    least limit from which every run's step limit is reckoned."""
    margin: int
    least: int
    goals: dict  # {(proof, machdep): {goal: (prover, steps)}}

    def limit(self, steps):
        """The step limit of a run whose goals need at most STEPS."""
        return max(self.least, self.margin * steps)

    def run_limit(self, proof, machdep):
        return self.limit(max((s for _, s in self.goals.get((proof, machdep), {}).values()), default=0))


def read_record(text, source="record"):
    """The record's text: "margin N", "least N", then "PROOF MACHDEP GOAL
    PROVER STEPS" lines; '#' starts a comment line."""
    settings, goals = {}, {}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        where = f"{source}:{number}"
        if len(fields) == 2 and fields[0] in ("margin", "least") and fields[1].isdigit() and int(fields[1]) > 0:
            settings[fields[0]] = int(fields[1])
        elif len(fields) == 5 and fields[0] in PROOFS and fields[4].isdigit():
            run = goals.setdefault((fields[0], fields[1]), {})
            if fields[2] in run:
                raise ProofError(f"{where}: {fields[0]} {fields[1]} {fields[2]} is recorded twice")
            run[fields[2]] = (fields[3], int(fields[4]))
        else:
            raise ProofError(f"{where}: expected 'margin N', 'least N' or 'PROOF MACHDEP GOAL PROVER STEPS' "
                             f"with PROOF one of {', '.join(PROOFS)}, not {line.strip()!r}")
    missing = [name for name in ("margin", "least") if name not in settings]
    if missing:
        raise ProofError(f"{source}: no {' and no '.join(missing)} line")
    return Record(settings["margin"], settings["least"], goals)


RECORD_HEAD = """\
# Which prover proves each goal of the intact proof, and in how many steps:
# written by `scripts/prove.sh --refresh`, replayed by every run of the proof
# (tests/proof/README.md). A run gives its provers a step limit of the
# largest steps of its goals times the margin, and never less than the least.
"""


def write_record(record):
    lines = [RECORD_HEAD, f"margin {record.margin}", f"least {record.least}"]
    for proof, machdep in sorted(record.goals):
        lines.append("")
        lines += [f"{proof} {machdep} {goal} {prover} {steps}"
                  for goal, (prover, steps) in sorted(record.goals[proof, machdep].items())]
    return "\n".join(lines) + "\n"


def script_name(goal):
    """The file of GOAL's script in a WP session: its name without the memory
    model's prefix."""
    return re.sub(r"^typed_(cast_)?", "", goal) + ".json"


def write_session(session, goals):
    """A WP session whose scripts name, for each goal a prover proves, that
    prover: WP then runs it alone on the goal, and both provers on a goal
    with no script."""
    scripts = session / "script"
    shutil.rmtree(session, ignore_errors=True)
    scripts.mkdir(parents=True)
    for goal, (prover, steps) in goals.items():
        if prover != QED:
            (scripts / script_name(goal)).write_text(
                json.dumps([{"prover": prover, "verdict": "valid", "steps": steps}]) + "\n")


def matching_goals(goals, function, goal):
    """The recorded goals of FUNCTION that a selection of property GOAL
    ("name" or "behavior.name") may reach: WP names them
    typed_[cast_]FUNCTION_..._name[_...]. A name may match a few more
    (first_entry for first), which only widens the limit."""
    name = goal.rpartition(".")[2]
    pattern = re.compile(rf"^typed_(?:cast_)?{re.escape(function)}_(?:\w+_)?{re.escape(name)}(?:_\w+)?$")
    return {g: entry for g, entry in goals.items() if pattern.match(g)}


def assigns_goals(goals, function):
    """The recorded goals of FUNCTION's assigns clauses, which WP names
    assigns_exit_partN, assigns_normal_partN, loop_assigns_partN, never
    after the clause."""
    pattern = re.compile(rf"^typed_(?:cast_)?{re.escape(function)}_(?:\w+_)?assigns_")
    return {g: entry for g, entry in goals.items() if pattern.match(g)}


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

# Seconds per goal and prover: a backstop alone, far above the minute the
# slowest goal takes on a quiet machine, so that no verdict turns on time. A
# goal that reaches it fails the run as an error of the machine, not a
# verdict of the proof.
BACKSTOP_SECONDS = 1800
# The step limit of a refresh, which proves every goal afresh with both
# provers: far above what any goal takes.
REFRESH_STEPS = 200_000_000


@dataclass(frozen=True)
class Setup:
    frama_c: str
    routines: Path  # the directory of the intact header and its source
    caller: Path
    out: Path
    par: int
    record: Path


def wp_run(setup, out, proof, machdep, include, options):
    """One Frama-C/WP run of PROOF against the header in INCLUDE, its report
    and log in OUT, with OPTIONS naming provers and steps: (report, each
    goal's result). The routines' own proof keeps each local one variable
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
               "-wp", "-wp-rte", "-wp-timeout", str(BACKSTOP_SECONDS), "-wp-par", str(setup.par),
               "-wp-cache", "none", "-wp-verbose", "2", "-wp-report-json", str(report), *model, *options]
    with log.open("w") as output:
        try:
            status = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT).returncode
        except OSError as error:
            raise ProofError(f"cannot start {setup.frama_c}: {error}") from None
    if status != 0:
        raise ProofError(f"Frama-C failed (exit status {status}); its log, {log}:\n{_tail(log)}")
    try:
        result = read_report(report)
    except ProofError as error:
        raise ProofError(f"{error}; Frama-C's log, {log}:\n{_tail(log)}") from None
    goals = read_goal_lines(log.read_text(errors="replace"))
    timed_out = sorted([goal for goal, r in goals.items() if r.status == "Timeout"]
                       + [goal for goal in result.unproved if re.search(r"\b\d+ timeout\b", goal)])
    if timed_out:
        raise ProofError(f"a prover ran past the {BACKSTOP_SECONDS}s backstop, so this run has no verdict: "
                         f"{', '.join(timed_out)}; its log, {log}")
    return result, goals


def _tail(log, lines=30):
    return "\n".join(log.read_text(errors="replace").splitlines()[-lines:])


def goal_options(function, goal):
    """WP's options selecting FUNCTION's goal GOAL ("name", or
    "behavior.name" in a behavior)."""
    behavior, _, name = goal.rpartition(".")
    return ["-wp-fct", function, *(["-wp-bhv", behavior] if behavior else []), f"-wp-prop={name}"]


def load_record(setup):
    return read_record(setup.record.read_text(), setup.record.name)


def proof_of_function(setup, function):
    """The proof holding FUNCTION's definition: "routines" or "caller"."""
    definition = re.compile(rf"(?m)^[A-Za-z_][\w \t\*]*\b{re.escape(function)}\s*\([^;{{]*\)\s*\{{")
    for proof, source in (("routines", setup.routines / "range_table.cpp"), ("caller", setup.caller)):
        if definition.search(source.read_text()):
            return proof
    raise ProofError(f"no function {function} in {setup.routines / 'range_table.cpp'} or {setup.caller}")


def prove(setup, proof, machdep, function=None):
    """One proof on one machine model, or FUNCTION's goals alone, each goal
    given the prover the record names, within the run's step limit; a goal
    not in the record gets both provers. The whole proof also checks that
    the record names exactly its goals."""
    record = load_record(setup)
    recorded = record.goals.get((proof, machdep), {})
    limit = record.run_limit(proof, machdep)
    write_session(setup.out / "session", recorded)
    options = ["-wp-prover", "script," + ",".join(PROVERS), "-wp-session", str(setup.out / "session"),
               "-wp-steps", str(limit), *(["-wp-fct", function] if function else [])]
    report, goals = wp_run(setup, setup.out, proof, machdep, setup.routines, options)
    what = f"{proof}, {machdep}" + (f", {function}" if function else "")
    print(f"{what}: {report.proved} / {report.total} goals proved within {limit} steps")
    if report.total == 0 or report.unproved:
        raise ProofError("\n".join(["not proved: " + goal for goal in report.unproved]
                                   or ["the proof has no goals"]))
    if function is None:
        unrecorded = sorted(set(goals) - set(recorded))
        gone = sorted(set(recorded) - set(goals))
        if unrecorded or gone:
            raise ProofError("\n".join(
                [f"not in {setup.record.name}: {goal} (proved by both provers)" for goal in unrecorded]
                + [f"in {setup.record.name} but no goal of this proof: {goal}" for goal in gone]
                + ["the record is out of date: refresh it with scripts/prove.sh --refresh"]))


def selection(record, proof, function, goals):
    """The recorded x86_32 goals that FUNCTION's property names GOALS reach,
    and their step limit. A name that no goal carries is an
    assigns clause's: it reaches FUNCTION's assigns goals."""
    recorded = record.goals.get((proof, "x86_32"), {})
    found = {}
    for goal in goals:
        found.update(matching_goals(recorded, function, goal) or assigns_goals(recorded, function))
    if not found:
        raise ProofError(f"no goal of {function} in the record's {proof} x86_32 proof: "
                         f"refresh it with scripts/prove.sh --refresh")
    return found, record.limit(max(s for _, s in found.values()))


def control(setup, proof, function, goals):
    """FUNCTION's GOALS proved against the intact header within the steps
    their weakened runs get: one run for each limit. Both provers run, as in
    a weakened run: a goal's steps in a run that selects it differ from its
    steps in the whole proof, where one prover may prove it and the other
    not."""
    record = load_record(setup)
    groups = {}
    for goal in goals:
        _, limit = selection(record, proof, function, [goal])
        groups.setdefault(limit, []).append(goal)
    for limit, names in sorted(groups.items()):
        report, _ = wp_run(setup, setup.out / str(limit), proof, "x86_32", setup.routines,
                           ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(limit),
                            "-wp-fct", function, "-wp-prop=" + ",".join(names)])
        print(f"{proof}, {function}'s {', '.join(names)} against the intact header: {report.proved} / "
              f"{report.total} goals proved within {limit} steps")
        if report.total == 0 or report.unproved:
            raise ProofError("\n".join([f"not proved within {limit} steps against the intact header: {goal}"
                                        for goal in report.unproved]
                                       or [f"no goal {', '.join(names)} in {function}"]))


def weakened(setup, routine, clause, proof, function, goal):
    record = load_record(setup)
    _, limit = selection(record, proof, function, [goal])
    header = (setup.routines / "range_table.h").read_text()
    setup.out.mkdir(parents=True, exist_ok=True)
    (setup.out / "range_table.h").write_text(weaken(header, routine, clause))
    shutil.copy(setup.routines / "range_table.cpp", setup.out)
    report, _ = wp_run(setup, setup.out, proof, "x86_32", setup.out,
                       ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(limit), *goal_options(function, goal)])
    if report.total == 0:
        raise ProofError(f"no goal {goal} in {function}: the {proof} proof selects none")
    if not report.unproved:
        raise ProofError(f"{routine} without {clause}: {function}'s {goal} still proved "
                         f"({report.proved} / {report.total} goals), so the {proof} proof cannot tell")
    print(f"{routine} without {clause}: {function}'s {goal} not proved within {limit} steps, as it must "
          f"not be ({report.proved} / {report.total} goals)")


def refresh(setup, runs):
    """Proves every goal of RUNS afresh with both provers and rewrites the
    record from the results: the prover that proved each goal and its steps.
    Prints each run's step limit before and after."""
    old = load_record(setup)
    goals = dict(old.goals)
    for proof, machdep in runs:
        out = setup.out / f"{proof}.{machdep}"
        report, results = wp_run(setup, out, proof, machdep, setup.routines,
                                 ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(REFRESH_STEPS)])
        if report.total == 0 or report.unproved:
            raise ProofError("\n".join([f"{proof}, {machdep}: not proved: {goal}" for goal in report.unproved]
                                       or [f"{proof}, {machdep}: no goals"]) + "\nthe record is left as it was")
        goals[proof, machdep] = {goal: (r.prover, r.steps) for goal, r in results.items()}
    new = Record(old.margin, old.least, goals)
    setup.record.write_text(write_record(new))
    for proof, machdep in runs:
        print(f"{proof}, {machdep}: step limit {old.run_limit(proof, machdep)} -> {new.run_limit(proof, machdep)}")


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
    run = parser.add_argument_group("Frama-C runs (prove, control, weakened, refresh)")
    run.add_argument("--frama-c", default="frama-c")
    run.add_argument("--routines", type=Path, help="directory of range_table.h and range_table.cpp")
    run.add_argument("--caller", type=Path, help="the caller's source")
    run.add_argument("--out", type=Path, help="directory of the run's files, its report and log")
    run.add_argument("--par", type=int, help="provers run side by side")
    run.add_argument("--record", type=Path, help="the record of each goal's prover and steps")
    commands = parser.add_subparsers(dest="command", required=True)
    prove_parser = commands.add_parser("prove")
    prove_parser.add_argument("proof", choices=PROOFS)
    prove_parser.add_argument("machdep")
    function_parser = commands.add_parser("function")
    function_parser.add_argument("function")
    function_parser.add_argument("machdeps", nargs="+", metavar="MACHDEP")
    control_parser = commands.add_parser("control")
    control_parser.add_argument("proof", choices=PROOFS)
    control_parser.add_argument("function")
    control_parser.add_argument("goals", nargs="+", metavar="GOAL")
    commands.add_parser("weakened").add_argument(
        "target", nargs=5, metavar=("ROUTINE", "CLAUSE", "PROOF", "FUNCTION", "GOAL"))
    refresh_parser = commands.add_parser("refresh")
    refresh_parser.add_argument("machdeps", nargs="+", metavar="MACHDEP")
    table_parser = commands.add_parser("table")
    table_parser.add_argument("table", type=Path)
    table_parser.add_argument("header", type=Path)
    cmake_parser = commands.add_parser("cmake")
    cmake_parser.add_argument("table", type=Path)
    cmake_parser.add_argument("output", type=Path)
    provers_parser = commands.add_parser("provers")
    provers_parser.add_argument("--why3", default="why3")
    provers_parser.add_argument("output", type=Path)
    commands.add_parser("limits").add_argument("record", type=Path)

    args = parser.parse_args(argv)
    try:
        if args.command == "table":
            check_table(args.table, args.header)
        elif args.command == "cmake":
            args.output.write_text(cmake_calls(read_table(args.table.read_text(), args.table.name)))
        elif args.command == "provers":
            write_why3_config(args.why3, args.output)
        elif args.command == "limits":
            record = read_record(args.record.read_text(), args.record.name)
            for proof, machdep in sorted(record.goals):
                print(f"{proof}, {machdep}: step limit {record.run_limit(proof, machdep)}")
        else:
            missing = [f"--{name}" for name in ("routines", "caller", "out", "par", "record")
                       if getattr(args, name) is None]
            if missing:
                parser.error(f"{args.command} needs {', '.join(missing)}")
            setup = Setup(args.frama_c, args.routines, args.caller, args.out, args.par, args.record)
            if args.command == "prove":
                prove(setup, args.proof, args.machdep)
            elif args.command == "function":
                proof = proof_of_function(setup, args.function)
                for machdep in args.machdeps:
                    prove(replace(setup, out=setup.out / machdep), proof, machdep, args.function)
            elif args.command == "control":
                control(setup, args.proof, args.function, args.goals)
            elif args.command == "refresh":
                refresh(setup, [(proof, machdep) for machdep in args.machdeps for proof in PROOFS])
            else:
                weakened(setup, *args.target)
    except ProofError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
