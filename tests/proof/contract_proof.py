#!/usr/bin/env python3
"""The proof of the range-table routines with Frama-C's WP plug-in, as tests.

Each command but refresh and function is one ctest test of the proof build
(tests/proof/CMakeLists.txt). Every Frama-C run decides each goal by prover
steps, its limit reckoned from the records of the intact proof
(goal_steps.txt, weakened_goals.txt); seconds are a backstop alone.

  prove     one proof on one machine model, or one function's goals of it
            (--function): "routines", routines/range_table.cpp against the
            contracts in its header, or "caller",
            tests/proof/port_table_caller.c from the header alone, each goal
            given only the prover the record names. It fails naming each goal
            not proved, and when the record does not name exactly its goals.
  record    every goal of the record is a goal of a function its proof
            defines, and every such function has goals: the functions' runs
            together prove the whole record.
  function  one function's goals alone, on the machine models given.
  control   the goals that the weakened runs targeting one function must
            fail, proved against the intact header within the steps those
            runs give them: the fixture of those runs.
  weakened  the goals the record of broken goals (weakened_goals.txt) names
            for one clause, proved with the clause deleted from a copy of the
            header: passes only if none of them is then proved.
  refresh   proves every goal afresh with both provers, then each line of
            the table intact and without its clause, and rewrites both
            records: each goal's prover and steps, and the goals each clause
            breaks with the steps they take intact.
  table     the weakened-clause table against the header: every named clause
            of every contract is weakened or exempt, and every line names
            exactly one clause.
  cmake     writes the CMake calls that register the tests: each function's
            runs, a control for each function the lines target, and a test
            for each line of the table.
  provers   registers the provers in a Why3 configuration of the build's own.
  limits    prints each main run's step limit, as the record gives it: the
            limit a proof of a driver's own calls can take (README.md).

With --cache, the runs share WP's cache of proofs (seed_cache).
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
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path

PROOFS = ("routines", "caller")
MACHDEPS = ("x86_32", "x86_64")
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


def cmake_calls(entries, functions, record, broken):
    """The CMake calls that register the tests, each with its cost, the
    millions of prover steps it may take, so that ctest starts the longest
    first: each function's proof on both machine models (FUNCTIONS:
    {proof: [function, ...]}), a control for each function the weakened
    runs target, and each weakened run, whose goals fail only at their
    limit, with both provers."""
    def cost(steps):
        return f"{steps / 1e6:.2f}"
    lines = []
    for proof, names in functions.items():
        goals = record.goals.get((proof, "x86_32"), {})
        for function in names:
            steps = sum(s for goal, (_, s) in goals.items() if function_of_goal(goal, names) == function)
            lines.append(f"proof_function({proof} {function} {cost(steps)})")
    controls = {}
    for e in entries:
        if isinstance(e, Weakened):
            steps = sum(broken.get((e.routine, e.clause), {}).values())
            controls[e.proof, e.function] = controls.get((e.proof, e.function), 0) + steps
    lines += [f"proof_control({proof} {function} {cost(steps)})" for (proof, function), steps in controls.items()]
    for e in entries:
        if isinstance(e, Weakened):
            goals = broken.get((e.routine, e.clause), {})
            steps = 2 * len(goals) * broken_limit(record, goals) if goals else 0
            lines.append(f"proof_weakened({e.routine} {e.clause} {e.proof} {e.function} {e.goal} {cost(steps)})")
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


BROKEN_HEAD = """\
# The goals that fail without each weakened clause of weakened_clauses.txt,
# each with the steps it takes intact in the clause's selection (its
# function's goal, on the 32-bit model; 0 where WP's simplifier proves it):
# written by `scripts/prove.sh --refresh`, which proves the selection intact,
# then without the clause. The clause's test proves these goals without it,
# within the most steps they take intact times the margin, and fails if any
# of them is then proved (tests/proof/README.md).
"""


def read_broken(text, source="record"):
    """The record of broken goals: "ROUTINE CLAUSE GOAL STEPS" lines, '#'
    starting a comment line: {(routine, clause): {goal: steps, ...}}."""
    broken = {}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) != 4 or not fields[3].isdigit():
            raise ProofError(f"{source}:{number}: expected 'ROUTINE CLAUSE GOAL STEPS', not {line.strip()!r}")
        goals = broken.setdefault((fields[0], fields[1]), {})
        if fields[2] in goals:
            raise ProofError(f"{source}:{number}: {' '.join(fields[:3])} is recorded twice")
        goals[fields[2]] = int(fields[3])
    return broken


def write_broken(broken):
    lines = [BROKEN_HEAD]
    for (routine, clause), goals in broken.items():
        lines += [f"{routine} {clause} {goal} {goals[goal]}" for goal in sorted(goals)]
    return "\n".join(lines) + "\n"


def broken_limit(record, goals):
    """The step limit of a weakened run that must fail GOALS ({goal: steps}):
    the most steps any of them takes intact in the clause's selection times
    the margin, never less than the least."""
    return record.limit(max(goals.values()))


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


# -------------------------------------------------------------------- cache

# WP's cache keeps each prover's result under the digest of the goal's text
# as the prover reads it, so a goal that two runs share, such as most goals
# of the two machine models, goes to each prover once. The runs of one ctest
# run share a cache that the fixture proof.cache empties first, so that
# every verdict comes from a prover called in this run. Each Frama-C run
# works on a copy of it, and adds to it only proofs, each file whole.


def shareable(path):
    """Whether the cache entry at PATH may serve another run: a proof with
    its steps, which WP holds against that run's step limit. WP 25 stores a
    prover stopped at its step limit as "unknown", without the limit, and
    gives that verdict to the same goal at any limit; a failure is therefore
    never shared, and each run decides its own."""
    try:
        entry = json.loads(path.read_text())
    except (OSError, ValueError):
        return False
    return (isinstance(entry, dict) and entry.get("verdict") == "valid"
            and isinstance(entry.get("steps"), int) and entry["steps"] > 0)


def seed_cache(shared, private):
    """Makes PRIVATE a copy of the proofs in SHARED, for one Frama-C run."""
    shutil.rmtree(private, ignore_errors=True)
    private.mkdir(parents=True)
    if shared.is_dir():
        for entry in shared.glob("*.json"):
            shutil.copyfile(entry, private / entry.name)


def publish_cache(private, shared):
    """Adds PRIVATE's new proofs to SHARED, each renamed into place whole, so
    that a run seeding its copy beside it never reads half an entry."""
    shared.mkdir(parents=True, exist_ok=True)
    for entry in private.glob("*.json"):
        target = shared / entry.name
        if target.exists() or not shareable(entry):
            continue
        with tempfile.NamedTemporaryFile(dir=shared, suffix=".part", delete=False) as partial:
            partial.write(entry.read_bytes())
        os.replace(partial.name, target)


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
    broken: Path = None  # the record of the goals each weakened clause breaks
    cache: Path = None  # the run's shared cache of proofs, or None for none
    table: Path = None  # the weakened-clause table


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
    if setup.cache is None:
        cache = ["-wp-cache", "none"]
    else:
        private = out / "cache"
        seed_cache(setup.cache, private)
        cache = ["-wp-cache", "update", "-wp-cache-dir", str(private)]
    command = [setup.frama_c, "-machdep", machdep, f"-cpp-extra-args=-x c -I{include}", str(source),
               "-wp", "-wp-rte", "-wp-timeout", str(BACKSTOP_SECONDS), "-wp-par", str(setup.par),
               *cache, "-wp-verbose", "2", "-wp-report-json", str(report), *model, *options]
    with log.open("w") as output:
        try:
            status = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT).returncode
        except OSError as error:
            raise ProofError(f"cannot start {setup.frama_c}: {error}") from None
    if setup.cache is not None:
        publish_cache(private, setup.cache)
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


DEFINITION = re.compile(r"(?m)^[A-Za-z_][\w \t\*]*?\b([A-Za-z_]\w*)\s*\([^;{}]*\)\s*\{")


def proof_source(setup, proof):
    return setup.routines / "range_table.cpp" if proof == "routines" else setup.caller


def defined_functions(setup, proof):
    """The functions PROOF's source defines, in order."""
    return DEFINITION.findall(proof_source(setup, proof).read_text())


def proof_of_function(setup, function):
    """The proof holding FUNCTION's definition: "routines" or "caller"."""
    for proof in PROOFS:
        if function in defined_functions(setup, proof):
            return proof
    raise ProofError(f"no function {function} in {setup.routines / 'range_table.cpp'} or {setup.caller}")


def function_of_goal(goal, functions):
    """The function of FUNCTIONS whose goal GOAL is: WP names it
    typed_[cast_]FUNCTION_..., and the longest name that fits is its own
    (RangeTableFindInsertPosition, not RangeTableFind)."""
    name = re.sub(r"^typed_(cast_)?", "", goal)
    return max((f for f in functions if name.startswith(f + "_")), key=len, default=None)


def check_record(setup):
    """Every goal of the record belongs to a function its proof defines, and
    every such function has goals in each recorded run: so the runs of the
    functions one by one, each held to its own goals, prove every goal of
    the record."""
    record = load_record(setup)
    findings = []
    for proof in PROOFS:
        functions = defined_functions(setup, proof)
        for machdep in MACHDEPS:
            goals = record.goals.get((proof, machdep), {})
            owners = {goal: function_of_goal(goal, functions) for goal in goals}
            findings += [f"{proof}, {machdep}: {goal} is no goal of a function of {proof_source(setup, proof).name}"
                         for goal, owner in sorted(owners.items()) if owner is None]
            findings += [f"{proof}, {machdep}: no goal of {function}"
                         for function in functions if function not in owners.values()]
            print(f"{proof}, {machdep}: {len(goals)} goals of {len(functions)} functions")
    if findings:
        raise ProofError("\n".join(findings + ["the record is out of date: refresh it with scripts/prove.sh --refresh"]))


def prove(setup, proof, machdep, function=None, held=True):
    """One proof on one machine model, or FUNCTION's goals alone, each goal
    given the prover the record names, within the whole run's step limit; a
    goal not in the record gets both provers. HELD, the run then checks that
    the record names exactly its goals: the whole proof's, or FUNCTION's."""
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
    if held:
        if function:
            functions = defined_functions(setup, proof)
            recorded = {goal: entry for goal, entry in recorded.items()
                        if function_of_goal(goal, functions) == function}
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


def load_broken(setup):
    return read_broken(setup.broken.read_text(), setup.broken.name)


def load_table(setup):
    return read_table(setup.table.read_text(), setup.table.name)


def control(setup, proof, function):
    """The goals that the weakened runs targeting FUNCTION must fail, proved
    against the intact header within the steps those runs give them, with
    their options: one run for each limit. Both provers run, as in a
    weakened run and in the refresh's run of the intact selection that
    recorded the goals' steps."""
    record, broken = load_record(setup), load_broken(setup)
    groups = {}
    for entry in load_table(setup):
        goals = broken.get((entry.routine, entry.clause), {}) if isinstance(entry, Weakened) else {}
        if goals and (entry.proof, entry.function) == (proof, function):
            names, expected = groups.setdefault(broken_limit(record, goals), ([], set()))
            name = entry.goal.rpartition(".")[2]
            if name not in names:
                names.append(name)
            expected.update(goals)
    if not groups:
        raise ProofError(f"no weakened run targets {proof} {function} with goals in {setup.broken.name}")
    for limit, (names, expected) in sorted(groups.items()):
        report, results = wp_run(setup, setup.out / str(limit), proof, "x86_32", setup.routines,
                                 ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(limit),
                                  "-wp-fct", function, "-wp-prop=" + ",".join(names)])
        print(f"{proof}, {function}'s {', '.join(names)} against the intact header: {report.proved} / "
              f"{report.total} goals proved within {limit} steps")
        absent = sorted(expected - set(results))
        if report.total == 0 or report.unproved or absent:
            raise ProofError("\n".join([f"not proved within {limit} steps against the intact header: {goal}"
                                        for goal in report.unproved]
                                       + [f"no goal {goal} in {function}'s {', '.join(names)}" for goal in absent]
                                       or [f"no goal {', '.join(names)} in {function}"]))


def selection_run(setup, entry, limit, out, intact=False):
    """ENTRY's selection proved with its clause deleted from a copy of the
    header (or, INTACT, against the header itself), both provers within
    LIMIT: (report, each goal's result)."""
    include = setup.routines
    if not intact:
        header = (setup.routines / "range_table.h").read_text()
        out.mkdir(parents=True, exist_ok=True)
        (out / "range_table.h").write_text(weaken(header, entry.routine, entry.clause))
        shutil.copy(setup.routines / "range_table.cpp", out)
        include = out
    return wp_run(setup, out, entry.proof, "x86_32", include,
                  ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(limit),
                   *goal_options(entry.function, entry.goal)])


def weakened(setup, routine, clause, proof, function, goal):
    """Proves the goals that the record says fail without ROUTINE's CLAUSE,
    without it: passes only if none of them is proved."""
    entry = Weakened(routine, clause, proof, function, goal, 0)
    find_clause((setup.routines / "range_table.h").read_text(), routine, clause)
    goals = load_broken(setup).get((routine, clause))
    if not goals:
        raise ProofError(f"{setup.broken.name} names no goal that fails without {routine} {clause}: "
                         f"refresh it with scripts/prove.sh --refresh, or exempt the clause")
    limit = broken_limit(load_record(setup), goals)
    report, results = selection_run(setup, entry, limit, setup.out)
    absent = [g for g in goals if g not in results]
    proved = [g for g in goals if g in results and results[g].status == "Valid"]
    if absent or proved:
        raise ProofError("\n".join(
            [f"{routine} without {clause}: {g} still proved, so the {proof} proof cannot tell" for g in proved]
            + [f"{routine} without {clause}: no goal {g} in {function}'s {goal}" for g in absent]
            + [f"{setup.broken.name} is out of date: refresh it with scripts/prove.sh --refresh"]))
    print(f"{routine} without {clause}: {', '.join(goals)} not proved within {limit} steps, as they must "
          f"not be ({report.proved} / {report.total} goals)")


def broken_goals(setup, record, entries):
    """For each weakened line of the table, the goals of its selection not
    proved without its clause, each with the steps it takes intact in that
    selection: {(routine, clause): {goal: steps}}. The selection is proved
    intact first, within the steps the record gives its goals times the
    margin; then without the clause, within the most steps its goals took
    intact times the margin. The clause's test gives its goals no more, so
    each fails there too. Two Frama-C runs for each line, as many lines at
    once as the setup has provers."""
    def run(entry):
        key = (entry.routine, entry.clause)
        try:
            _, limit = selection(record, entry.proof, entry.function, [entry.goal])
        except ProofError as error:
            print(f"{entry.routine} without {entry.clause}: {error}")
            return key, {}
        out = setup.out / "weakened" / f"{entry.routine}.{entry.clause}"
        one = replace(setup, par=1)
        _, intact = selection_run(one, entry, limit, setup.out / "intact" / out.name, intact=True)
        unproved = sorted(goal for goal, result in intact.items() if result.status != "Valid")
        if not intact or unproved:
            print(f"{entry.routine} {entry.clause}: " + (f"{', '.join(unproved)} not proved intact within "
                  f"{limit} steps" if unproved else f"no goal in {entry.function}'s {entry.goal}"))
            return key, {}
        steps = {goal: result.steps for goal, result in intact.items()}
        limit = broken_limit(record, steps)
        _, results = selection_run(one, entry, limit, out)
        failed = sorted(goal for goal, result in results.items() if result.status != "Valid" and goal in steps)
        print(f"{entry.routine} without {entry.clause}: {', '.join(failed) or 'no goal fails'} "
              f"within {limit} steps")
        return key, {goal: steps[goal] for goal in failed}
    lines = [e for e in entries if isinstance(e, Weakened)]
    with ThreadPoolExecutor(max_workers=setup.par) as pool:
        return {key: failed for key, failed in pool.map(run, lines) if failed}


def refresh(setup, runs):
    """Proves every goal of RUNS afresh with both provers, then each weakened
    line's selection without its clause, and rewrites both records from the
    results: the prover that proved each goal and its steps, and the goals
    that each clause's deletion breaks. Prints each run's step limit before
    and after."""
    old = load_record(setup)
    goals = dict(old.goals)
    # A cache of its own, so that a goal the runs share is proved once.
    setup = replace(setup, cache=setup.out / "wp-cache")
    shutil.rmtree(setup.cache, ignore_errors=True)
    for proof, machdep in runs:
        out = setup.out / f"{proof}.{machdep}"
        report, results = wp_run(setup, out, proof, machdep, setup.routines,
                                 ["-wp-prover", ",".join(PROVERS), "-wp-steps", str(REFRESH_STEPS)])
        if report.total == 0 or report.unproved:
            raise ProofError("\n".join([f"{proof}, {machdep}: not proved: {goal}" for goal in report.unproved]
                                       or [f"{proof}, {machdep}: no goals"]) + "\nthe record is left as it was")
        goals[proof, machdep] = {goal: (r.prover, r.steps) for goal, r in results.items()}
    new = Record(old.margin, old.least, goals)
    entries = load_table(setup)
    broken = broken_goals(setup, new, entries)
    setup.record.write_text(write_record(new))
    setup.broken.write_text(write_broken(broken))
    for proof, machdep in runs:
        print(f"{proof}, {machdep}: step limit {old.run_limit(proof, machdep)} -> {new.run_limit(proof, machdep)}")
    unbroken = [f"{e.routine} {e.clause}" for e in entries if isinstance(e, Weakened)
                and (e.routine, e.clause) not in broken]
    if unbroken:
        raise ProofError("no goal of its line fails without " + ", ".join(unbroken)
                         + ": the records are written, and these lines' tests fail until the table changes")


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
    run = parser.add_argument_group("Frama-C runs (prove, function, control, weakened, refresh)")
    run.add_argument("--frama-c", default="frama-c")
    run.add_argument("--routines", type=Path, help="directory of range_table.h and range_table.cpp")
    run.add_argument("--caller", type=Path, help="the caller's source")
    run.add_argument("--out", type=Path, help="directory of the run's files, its report and log")
    run.add_argument("--par", type=int, help="provers run side by side")
    run.add_argument("--record", type=Path, help="the record of each goal's prover and steps")
    run.add_argument("--table", type=Path, help="the weakened-clause table")
    run.add_argument("--broken", type=Path, help="the record of the goals each weakened clause breaks")
    run.add_argument("--cache", type=Path, help="the cache of proofs the runs of one ctest run share")
    commands = parser.add_subparsers(dest="command", required=True)
    prove_parser = commands.add_parser("prove")
    prove_parser.add_argument("proof", choices=PROOFS)
    prove_parser.add_argument("machdep")
    prove_parser.add_argument("--function", help="FUNCTION's goals alone, held to the record's")
    function_parser = commands.add_parser("function")
    function_parser.add_argument("function")
    function_parser.add_argument("machdeps", nargs="+", metavar="MACHDEP")
    control_parser = commands.add_parser("control")
    control_parser.add_argument("proof", choices=PROOFS)
    control_parser.add_argument("function")
    commands.add_parser("weakened").add_argument(
        "target", nargs=5, metavar=("ROUTINE", "CLAUSE", "PROOF", "FUNCTION", "GOAL"))
    refresh_parser = commands.add_parser("refresh")
    refresh_parser.add_argument("machdeps", nargs="+", metavar="MACHDEP")
    commands.add_parser("record")
    table_parser = commands.add_parser("table")
    table_parser.add_argument("table", type=Path)
    table_parser.add_argument("header", type=Path)
    commands.add_parser("cmake").add_argument("output", type=Path)
    provers_parser = commands.add_parser("provers")
    provers_parser.add_argument("--why3", default="why3")
    provers_parser.add_argument("output", type=Path)
    commands.add_parser("limits").add_argument("record", type=Path)

    args = parser.parse_args(argv)
    # The options each command needs, beyond its own arguments.
    needs = {"record": ("routines", "caller", "record"),
             "cmake": ("routines", "caller", "record", "table", "broken"),
             "prove": ("routines", "caller", "out", "par", "record"),
             "function": ("routines", "caller", "out", "par", "record"),
             "control": ("routines", "caller", "out", "par", "record", "table", "broken"),
             "weakened": ("routines", "caller", "out", "par", "record", "broken"),
             "refresh": ("routines", "caller", "out", "par", "record", "table", "broken")}
    missing = [f"--{name}" for name in needs.get(args.command, ()) if getattr(args, name) is None]
    if missing:
        parser.error(f"{args.command} needs {', '.join(missing)}")
    setup = Setup(args.frama_c, args.routines, args.caller, args.out, args.par, args.record,
                  args.broken, args.cache, args.table)
    try:
        if args.command == "table":
            check_table(args.table, args.header)
        elif args.command == "cmake":
            functions = {proof: defined_functions(setup, proof) for proof in PROOFS}
            args.output.write_text(cmake_calls(load_table(setup), functions, load_record(setup),
                                               load_broken(setup)))
        elif args.command == "provers":
            write_why3_config(args.why3, args.output)
        elif args.command == "limits":
            record = read_record(args.record.read_text(), args.record.name)
            for proof, machdep in sorted(record.goals):
                print(f"{proof}, {machdep}: step limit {record.run_limit(proof, machdep)}")
        elif args.command == "record":
            check_record(setup)
        elif args.command == "prove":
            if args.function and proof_of_function(setup, args.function) != args.proof:
                raise ProofError(f"no function {args.function} in the {args.proof} proof")
            prove(setup, args.proof, args.machdep, args.function)
        elif args.command == "function":
            proof = proof_of_function(setup, args.function)
            for machdep in args.machdeps:
                prove(replace(setup, out=setup.out / machdep), proof, machdep, args.function, held=False)
        elif args.command == "control":
            control(setup, args.proof, args.function)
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
