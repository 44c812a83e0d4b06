"""Unit tests of contract_proof: the clause surgery, the table, the reports,
and Frama-C runs that go wrong, on small headers and stand-in programs."""
import contextlib
import io
import json
import os
import re
import stat
import sys
import tempfile
import textwrap
import unittest
from dataclasses import replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import contract_proof as cp  # noqa: E402

# Laid out as the project's header is: the plain declarations, each with its
# comment, then the definitions, then each routine declared again with its
# contract.
HEADER = textwrap.dedent("""\
    /** Store - a routine with behaviors; requires fake: x; is prose. */
    int Store(T *t, int n);

    /** Twice - a routine whose clauses share a line. */
    int Twice(const T *p);

    /*@
      // Not a contract: a predicate; a clause-like word here is no clause.
      predicate Small(integer n) = n < 10;
    */

    /*@
      requires table: \\valid(t);
      // Not a clause; neither is this: requires fake: x;
      assigns frame: t->a, t->b;

      behavior zero:
        assumes n == 0;
        ensures result: \\result == -1;
        ensures kept: t->a == \\old(t->a);
      behavior some:
        // The comment between a behavior's name and its first clause.
        assumes n != 0;
        ensures result: \\result == 0;
        ensures all: \\forall integer i;
          0 <= i < n ==> t->e[i] == 0;
        ensures last: t->a == n;
      complete behaviors;
      disjoint behaviors;
    */
    int Store(T *t, int n);

    /*@
      requires twice: \\valid(p); ensures twice: \\result == 0;
      ensures tight: \\result == 0;
    */
    int Twice(const T *p);
""")


class Weaken(unittest.TestCase):
    def test_deletes_the_named_clause_and_only_it(self):
        weakened = cp.weaken(HEADER, "Store", "frame")
        self.assertNotIn("assigns frame", weakened)
        self.assertEqual(weakened, HEADER.replace("  assigns frame: t->a, t->b;\n", ""))

    def test_a_clause_over_several_lines_goes_whole(self):
        # The binder's ';' ends the first line; the clause ends on the next.
        weakened = cp.weaken(HEADER, "Store", "some.all")
        self.assertNotIn("ensures all", weakened)
        self.assertNotIn("t->e[i] == 0", weakened)
        self.assertIn("ensures last: t->a == n;", weakened)

    def test_a_clause_inside_a_behavior_is_named_after_it(self):
        weakened = cp.weaken(HEADER, "Store", "zero.result")
        self.assertNotIn("\\result == -1", weakened)
        self.assertIn("ensures result: \\result == 0;", weakened)
        with self.assertRaisesRegex(cp.ProofError, "0 clauses named result"):
            cp.weaken(HEADER, "Store", "result")

    def test_a_clause_sharing_its_line_leaves_the_other(self):
        weakened = cp.weaken(HEADER, "Twice", "tight")
        self.assertNotIn("tight", weakened)
        weakened = cp.weaken(HEADER.replace("ensures twice", "ensures once"), "Twice", "once")
        self.assertIn("requires twice: \\valid(p); \n", weakened)

    def test_a_missing_clause_is_an_error(self):
        with self.assertRaisesRegex(cp.ProofError, "Store's contract has 0 clauses named gone"):
            cp.weaken(HEADER, "Store", "gone")
        with self.assertRaisesRegex(cp.ProofError, "no contract of Missing"):
            cp.weaken(HEADER, "Missing", "frame")
        with self.assertRaisesRegex(cp.ProofError, "0 clauses named fake"):
            cp.weaken(HEADER, "Store", "fake")

    def test_a_name_given_twice_is_an_error(self):
        with self.assertRaisesRegex(cp.ProofError, "Twice's contract has 2 clauses named twice"):
            cp.weaken(HEADER, "Twice", "twice")

    def test_every_clause_of_every_contract_is_found(self):
        names = [(c.routine, c.kind, c.name) for c in cp.contract_clauses(HEADER)]
        self.assertEqual(names, [
            ("Store", "requires", "table"), ("Store", "assigns", "frame"),
            ("Store", "assumes", ""), ("Store", "ensures", "zero.result"), ("Store", "ensures", "zero.kept"),
            ("Store", "assumes", ""), ("Store", "ensures", "some.result"), ("Store", "ensures", "some.all"),
            ("Store", "ensures", "some.last"),
            ("Twice", "requires", "twice"), ("Twice", "ensures", "twice"), ("Twice", "ensures", "tight")])

    def test_an_unterminated_clause_is_an_error(self):
        with self.assertRaisesRegex(cp.ProofError, "unterminated clause"):
            cp.contract_clauses("/*@ requires a: x; ensures b: y */\nint F(int x);\n")


    def test_the_plain_declarations_are_no_contract_and_stay(self):
        # Only the contracts' clauses are found, and deleting one leaves both
        # declarations of its routine, the comment above the first included.
        interface = HEADER[:HEADER.index("/*@")]
        for routine, name in [("Store", "frame"), ("Store", "zero.kept"), ("Twice", "tight")]:
            with self.subTest(clause=name):
                weakened = cp.weaken(HEADER, routine, name)
                self.assertTrue(weakened.startswith(interface))
                self.assertEqual(weakened.count("int Store(T *t, int n);"), 2)
                self.assertEqual(weakened.count("int Twice(const T *p);"), 2)
        self.assertFalse([c for c in cp.contract_clauses(HEADER) if c.start < len(interface)])


# The project's own header: the interface first, the contracts after it.
PROJECT_HEADER = Path(__file__).resolve().parents[2] / "routines" / "range_table.h"
PROJECT_TABLE = Path(__file__).resolve().parent / "weakened_clauses.txt"
ROUTINES = ("RangeTableInitialize", "RangeTableAppend", "RangeCompareValue", "RangeCompare",
            "RangeTableFind", "RangeTableFindInsertPosition", "RangeTableInsert")


class ProjectHeader(unittest.TestCase):
    def setUp(self):
        self.header = PROJECT_HEADER.read_text()
        self.interface = self.header[:self.header.index("/*@")]

    def test_every_routine_is_declared_before_the_first_contract_within_220_lines(self):
        self.assertLessEqual(self.interface.count("\n"), 220)
        for routine in ROUTINES:
            with self.subTest(routine=routine):
                self.assertRegex(self.interface, rf"(?m)^\w+ {routine}\(.*\);$")
        self.assertEqual({c.routine for c in cp.contract_clauses(self.header)}, set(ROUTINES))

    def test_each_clause_of_the_table_is_deleted_alone_leaving_the_interface(self):
        clauses = cp.contract_clauses(self.header)
        for entry in cp.read_table(PROJECT_TABLE.read_text()):
            with self.subTest(routine=entry.routine, clause=entry.clause):
                weakened = cp.weaken(self.header, entry.routine, entry.clause)
                self.assertTrue(weakened.startswith(self.interface))
                left = [(c.routine, c.name) for c in cp.contract_clauses(weakened)]
                expected = [(c.routine, c.name) for c in clauses]
                expected.remove((entry.routine, entry.clause))
                self.assertEqual(left, expected)
                for routine in ROUTINES:
                    self.assertEqual(len(re.findall(rf"(?m)^\w+ {routine}\(.*\);$", weakened)), 2, routine)


TABLE = textwrap.dedent("""\
    # routine clause proof function goal
    Store table       routines Store     mem_access
    Store frame       caller   UseStore  others_kept
    Store zero.result caller   UseStore  zero
    Store zero.kept   caller   UseStore  zero_kept
    Store some.result routines Fill      some.result
    Store some.all    routines Fill      some.all
    Store some.last   exempt   nothing can tell, for a reason stated once
    Twice tight       caller   UseStore  zero
""")


class Table(unittest.TestCase):
    def findings(self, header=HEADER, table=TABLE):
        return cp.table_findings(header, cp.read_table(table))

    def test_lines_and_exemptions(self):
        entries = cp.read_table(TABLE)
        self.assertEqual(entries[0], cp.Weakened("Store", "table", "routines", "Store", "mem_access", 2))
        self.assertEqual(entries[0].test, "weakened.Store.table")
        self.assertEqual(entries[6], cp.Exemption("Store", "some.last", "nothing can tell, for a reason stated once", 8))

    def test_a_clause_neither_weakened_nor_exempt_is_named(self):
        self.assertEqual(self.findings(), ["Twice twice: neither weakened nor exempt in the table"] * 2)

    def test_a_line_naming_no_clause_is_named(self):
        findings = self.findings(table=TABLE + "Store gone caller UseStore zero\n")
        self.assertIn("line 10, Store gone: Store's contract has 0 clauses named gone, not one", findings)

    def test_a_line_naming_two_clauses_is_named(self):
        findings = self.findings(table=TABLE + "Twice twice caller UseStore zero\n")
        self.assertEqual(findings, ["line 10, Twice twice: Twice's contract has 2 clauses named twice, not one"])

    def test_an_unnamed_clause_is_named(self):
        header = HEADER.replace("requires twice: \\valid(p); ensures twice: \\result == 0;", "requires \\valid(p);")
        self.assertEqual(self.findings(header), ["Twice: an unnamed requires clause"])

    def test_malformed_or_repeated_lines_are_errors(self):
        for line, message in [
                ("Store frame caller UseStore", "table:1: expected 'ROUTINE CLAUSE PROOF FUNCTION GOAL'"),
                ("Store frame nowhere UseStore zero", "table:1: expected"),
                ("Store frame exempt", "table:1: expected"),
                ("Store frame caller A b\nStore frame exempt why", "table:2: Store frame is already on line 1")]:
            with self.subTest(line=line), self.assertRaisesRegex(cp.ProofError, message):
                cp.read_table(line + "\n")

    def test_each_function_control_and_line_is_registered_with_its_cost(self):
        record = cp.read_record(RECORD)
        broken = {("Store", "frame"): {"typed_cast_UseStore_assert_kept": 900},
                  ("Store", "some.all"): {"typed_Fill_some_ensures_all": 3000, "typed_Fill_assigns_exit": 0}}
        calls = cp.cmake_calls(cp.read_table(TABLE), {"routines": ["Fill", "Insert"], "caller": ["UseStore"]},
                               record, broken).splitlines()
        self.assertEqual(calls[:3], ["proof_function(routines Fill 0.00)",     # 3000 steps
                                     "proof_function(routines Insert 0.04)",   # 40000
                                     "proof_function(caller UseStore 0.00)"])
        # A control for each function that lines target, the steps of the
        # goals it must prove; each line, both provers running its goals to
        # their limit: 2 x 2 goals x 6000 steps for some.all.
        self.assertEqual(calls[3:6], ["proof_control(routines Store 0.00)", "proof_control(caller UseStore 0.00)",
                                      "proof_control(routines Fill 0.00)"])
        self.assertIn("proof_weakened(Store frame caller UseStore others_kept 0.00)", calls)
        self.assertIn("proof_weakened(Store some.all routines Fill some.all 0.02)", calls)
        self.assertEqual(len(calls), 3 + 3 + 7)


BROKEN = textwrap.dedent("""\
    # a comment
    Store some.all typed_Fill_some_ensures_all 3000
    Store frame typed_cast_UseStore_assert_kept 900
    Store frame typed_cast_UseStore_assert_zero 200
""")


class Broken(unittest.TestCase):
    def test_read_and_written_in_the_tables_order(self):
        broken = cp.read_broken(BROKEN)
        self.assertEqual(broken, {("Store", "some.all"): {"typed_Fill_some_ensures_all": 3000},
                                  ("Store", "frame"): {"typed_cast_UseStore_assert_kept": 900,
                                                       "typed_cast_UseStore_assert_zero": 200}})
        self.assertEqual(cp.read_broken(cp.write_broken(broken)), broken)

    def test_malformed_lines_are_errors(self):
        for text, message in [("Store frame a\n", "record:1: expected 'ROUTINE CLAUSE GOAL STEPS'"),
                              ("Store frame a b\n", "record:1: expected"),
                              ("Store frame a 1 2\n", "record:1: expected"),
                              ("Store frame a 1\nStore frame a 2\n", "record:2: Store frame a is recorded twice")]:
            with self.subTest(text=text), self.assertRaisesRegex(cp.ProofError, message):
                cp.read_broken(text)

    def test_a_weakened_run_is_given_the_steps_its_goals_take_intact_times_the_margin(self):
        record = cp.read_record(RECORD)
        for goals, limit in [({"kept": 900}, 1800), ({"zero": 200}, 1000), ({"qed": 0}, 1000),  # the least
                             ({"all": 3000, "sorted": 40000}, 80000), ({"sorted": 40000, "qed": 0}, 80000)]:
            with self.subTest(goals=goals):
                self.assertEqual(cp.broken_limit(record, goals), limit)


class Functions(unittest.TestCase):
    def test_a_goal_belongs_to_the_longest_function_name_it_starts_with(self):
        functions = ["Find", "FindInsertPosition", "Insert"]
        for goal, function in [("typed_Find_ensures_holds", "Find"),
                               ("typed_FindInsertPosition_ensures_placed", "FindInsertPosition"),
                               ("typed_cast_Insert_call_Find_requires_readable", "Insert"),
                               ("typed_Findings_ensures_holds", None), ("typed_lemma_sorted", None)]:
            with self.subTest(goal=goal):
                self.assertEqual(cp.function_of_goal(goal, functions), function)

    def test_the_definitions_of_a_source_are_its_functions(self):
        source = textwrap.dedent("""\
            static const int Limit = 3;
            int Declared(int x);
            RANGE_TABLE_CODE RANGE_TABLE_SEARCH
            int32_t First(const T *Table,
                          uint32_t Value)
            {
                if (Value) {
                    return Helper(Value);
                }
            }
            static void Second(void) { }
        """)
        self.assertEqual(cp.DEFINITION.findall(source), ["First", "Second"])


def wp_report(goals):
    """A report in WP's form: {function: {goal: (valid, total, other statuses)}}."""
    functions, valid, total = {}, 0, 0
    for function, properties in goals.items():
        functions[function] = {"wp:section": "function"}
        for goal, (proved, count, others) in properties.items():
            functions[function][goal] = {"wp:main": {"total": count, "valid": proved, **others}}
            valid, total = valid + proved, total + count
    return {"wp:global": {"wp:main": {"total": total, "valid": valid}}, "wp:functions": functions}


class Report(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.path = Path(directory.name) / "run.json"

    def read(self, content):
        self.path.write_text(content if isinstance(content, str) else json.dumps(content))
        return cp.read_report(self.path)

    def test_names_the_goals_not_proved_with_their_status(self):
        report = self.read(wp_report({
            "Insert": {"ensures_sorted": (0, 1, {"timeout": 1, "rank": 3}), "ensures_count": (1, 1, {})},
            "Find": {"assert_rte_mem_access": (1, 2, {"unknown": 1})}}))
        self.assertEqual((report.proved, report.total), (2, 4))
        self.assertEqual(report.unproved, ["Insert: ensures_sorted (1 timeout)",
                                           "Find: assert_rte_mem_access (1 unknown)"])

    def test_a_missing_report_is_an_error(self):
        with self.assertRaisesRegex(cp.ProofError, "no report .*run.json"):
            cp.read_report(self.path)

    def test_a_malformed_report_is_an_error(self):
        for content, message in [
                ("", "is not JSON"),
                ('{"wp:global": ', "is not JSON"),
                ({"wp:global": {"wp:main": {"total": 3}}}, "is not a WP report: no 'wp:functions'"),
                ({"wp:functions": {}}, "is not a WP report: no 'wp:global'"),
                ([1, 2], "is not a WP report"),
                ({"wp:global": {"wp:main": {"total": 1, "valid": 2}}, "wp:functions": {}},
                 "2 of 1 goals proved"),
                ({"wp:global": {"wp:main": {"total": 1}}, "wp:functions": {"F": {"g": {}}}},
                 "no 'wp:main'")]:
            with self.subTest(content=content), self.assertRaisesRegex(cp.ProofError, message):
                self.read(content)


class Record(unittest.TestCase):
    TEXT = textwrap.dedent("""\
        # a comment
        margin 3
        least 1000
        routines x86_32 typed_Fill_ensures_all CVC4:1.8 5000
        routines x86_32 typed_Fill_assigns_exit Qed 0
        caller x86_32 typed_cast_UseStore_assert_zero Z3:4.8.12 200
    """)

    def test_each_run_is_given_its_largest_steps_times_the_margin_and_never_less_than_the_least(self):
        record = cp.read_record(self.TEXT)
        self.assertEqual(record.goals["routines", "x86_32"]["typed_Fill_ensures_all"], ("CVC4:1.8", 5000))
        for proof, machdep, limit in [
                ("routines", "x86_32", 15000),  # 3 x 5000
                ("caller", "x86_32", 1000),     # 3 x 200 is under the least
                ("caller", "x86_64", 1000)]:    # no goals recorded
            with self.subTest(run=(proof, machdep)):
                self.assertEqual(record.run_limit(proof, machdep), limit)

    def test_limits_prints_the_limit_of_each_recorded_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "goal_steps.txt"
            path.write_text(self.TEXT)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(cp.main(["limits", str(path)]), 0)
        self.assertEqual(out.getvalue(), "caller, x86_32: step limit 1000\nroutines, x86_32: step limit 15000\n")

    def test_written_as_read(self):
        record = cp.read_record(self.TEXT)
        self.assertEqual(cp.read_record(cp.write_record(record)), record)

    def test_malformed_records_are_errors(self):
        for text, message in [
                ("least 10\n", "no margin line"),
                ("margin 2\n", "no least line"),
                ("margin 0\nleast 10\n", "record:1: expected"),         # a margin that allows no step
                ("margin 2\nleast 10\nroutines x86_32 g Z3 many\n", "record:3: expected"),
                ("margin 2\nleast 10\nother x86_32 g Z3 5\n", "record:3: expected"),
                ("margin 2\nleast 10\ncaller x86_32 g Z3 5\ncaller x86_32 g Z3 6\n", "record:4: .* recorded twice")]:
            with self.subTest(text=text), self.assertRaisesRegex(cp.ProofError, message):
                cp.read_record(text)

    def test_a_session_names_the_prover_of_each_goal_a_prover_proves(self):
        with tempfile.TemporaryDirectory() as directory:
            session = Path(directory) / "session"
            (session / "script").mkdir(parents=True)
            (session / "script" / "stale.json").write_text("[]")
            cp.write_session(session, {"typed_cast_UseStore_assert_zero": ("Z3:4.8.12", 200),
                                       "typed_Fill_ensures_all": ("CVC4:1.8", 5000),
                                       "typed_Fill_assigns_exit": ("Qed", 0)})
            scripts = {path.name: json.loads(path.read_text()) for path in (session / "script").iterdir()}
        self.assertEqual(scripts, {
            "UseStore_assert_zero.json": [{"prover": "Z3:4.8.12", "verdict": "valid", "steps": 200}],
            "Fill_ensures_all.json": [{"prover": "CVC4:1.8", "verdict": "valid", "steps": 5000}]})

    def test_a_property_reaches_the_goals_named_after_it(self):
        goals = {name: ("Z3:4.8.12", 1) for name in [
            "typed_cast_UseStore_assert_zero", "typed_cast_UseStore_assert_zero_kept",
            "typed_cast_UseStore_assert_rte_mem_access_2", "typed_Fill_some_ensures_all",
            "typed_Fill_loop_invariant_all_preserved", "typed_Filler_ensures_all"]}
        for function, goal, expected in [
                ("UseStore", "zero", {"typed_cast_UseStore_assert_zero", "typed_cast_UseStore_assert_zero_kept"}),
                ("UseStore", "mem_access", {"typed_cast_UseStore_assert_rte_mem_access_2"}),
                ("Fill", "some.all", {"typed_Fill_some_ensures_all", "typed_Fill_loop_invariant_all_preserved"}),
                ("Fill", "kept", set())]:
            with self.subTest(goal=goal):
                self.assertEqual(set(cp.matching_goals(goals, function, goal)), expected)


class GoalLines(unittest.TestCase):
    def test_each_goal_with_its_prover_status_and_steps(self):
        log = textwrap.dedent("""\
            [wp] 5 goals scheduled
            [wp] [CVC4 1.8] Goal typed_Find_ensures_empty : Valid (Qed:52ms) (150ms) (33440)
            [wp] [Qed] Goal typed_Find_loop_assigns_part1 : Valid
            [wp] [Script] Goal typed_Find_assert : Valid
            [wp] [Z3 4.8.12] Goal typed_Find_ensures_holds : Unknown (Qed:3ms) (90ms) (5021)
            [wp] [CVC4 1.8] Goal typed_Find_ensures_holds : Valid (Qed:3ms) (140ms) (41301)
            [wp] [CVC4 1.8] Goal typed_Find_ensures_none : Step limit (Qed:37ms) (1000)
            [wp] [Z3 4.8.12] Goal typed_Find_ensures_bounds : Timeout (Qed:3ms) (1800s)
            [wp] [Failed] Goal typed_Find_ensures_bisection
            [wp] [CVC4 1.8] Goal typed_Find_ensures_kept : Step limit (Qed:164ms) (254094) (Stronger)
            [wp] Proved goals:   4 / 6
        """)
        self.assertEqual(cp.read_goal_lines(log), {
            "typed_Find_ensures_empty": cp.GoalResult("CVC4:1.8", "Valid", 33440),
            "typed_Find_loop_assigns_part1": cp.GoalResult("Qed", "Valid", 0),
            "typed_Find_assert": cp.GoalResult("Script", "Valid", 0),
            "typed_Find_ensures_kept": cp.GoalResult("CVC4:1.8", "Step limit", 254094),
            "typed_Find_ensures_holds": cp.GoalResult("CVC4:1.8", "Valid", 41301),  # the prover that proved it
            "typed_Find_ensures_none": cp.GoalResult("CVC4:1.8", "Step limit", 1000),
            "typed_Find_ensures_bounds": cp.GoalResult("Z3:4.8.12", "Timeout", 0),
            "typed_Find_ensures_bisection": cp.GoalResult("Failed", "Failed", 0)})  # both provers failed


# A stand-in for frama-c: prints its arguments and the log named in the
# environment, writes the report named there to the path given after
# -wp-report-json, then exits with the status named there.
# It writes the cache entries named there, {file: entry}, to the directory
# given after -wp-cache-dir; where its arguments hold the text of
# STAND_IN_WEAKENED, a weakened run's, it prints and writes the log and the
# report named STAND_IN_WEAKENED_LOG and STAND_IN_WEAKENED_REPORT instead.
# It runs this Python, which starts at once.
STAND_IN = f"#!{sys.executable}\n" + textwrap.dedent("""\
    import json, os, sys
    arguments = " ".join(sys.argv[1:])
    print("stand-in run:", arguments)
    which = "STAND_IN_WEAKENED_" if os.environ.get("STAND_IN_WEAKENED", "\\0") in arguments else "STAND_IN_"
    print(os.environ.get(which + "LOG", ""))
    report = os.environ.get(which + "REPORT")
    if report is not None:
        open(sys.argv[sys.argv.index("-wp-report-json") + 1], "w").write(report)
    for name, entry in json.loads(os.environ.get("STAND_IN_CACHE", "{}")).items():
        open(os.path.join(sys.argv[sys.argv.index("-wp-cache-dir") + 1], name), "w").write(json.dumps(entry))
    sys.exit(int(os.environ.get("STAND_IN_STATUS", "0")))
""")

RECORD = textwrap.dedent("""\
    margin 2
    least 1000
    routines x86_32 typed_Insert_ensures_sorted CVC4:1.8 40000
    routines x86_32 typed_Fill_some_ensures_all Z3:4.8.12 3000
    routines x86_32 typed_Fill_assigns_exit Qed 0
    caller x86_32 typed_cast_UseStore_assert_zero Z3:4.8.12 200
    caller x86_32 typed_cast_UseStore_assert_kept CVC4:1.8 900
""")


def goal_line(goal, prover="Script", status="Valid", steps=None):
    return f"[wp] [{prover}] Goal {goal} : {status}" + (f" (Qed:1ms) (10ms) ({steps})" if steps else "")


class Run(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.dir = Path(directory.name)
        frama_c = self.dir / "frama-c"
        frama_c.write_text(STAND_IN)
        frama_c.chmod(frama_c.stat().st_mode | stat.S_IXUSR)
        routines = self.dir / "routines"
        routines.mkdir()
        (routines / "range_table.h").write_text(HEADER)
        (routines / "range_table.cpp").write_text("#include \"range_table.h\"\n\nint Fill(T *t, int n)\n{\n}\n")
        (self.dir / "caller.c").write_text("static int UseStore(void) { return 0; }\n")
        (self.dir / "goal_steps.txt").write_text(RECORD)
        (self.dir / "weakened_goals.txt").write_text(BROKEN)
        (self.dir / "weakened_clauses.txt").write_text(TABLE)
        self.setup = cp.Setup(str(frama_c), routines, self.dir / "caller.c", self.dir / "out", 2,
                              self.dir / "goal_steps.txt", self.dir / "weakened_goals.txt", None,
                              self.dir / "weakened_clauses.txt")
        for variable in ("STAND_IN_REPORT", "STAND_IN_STATUS", "STAND_IN_LOG", "STAND_IN_CACHE", "STAND_IN_WEAKENED",
                         "STAND_IN_WEAKENED_LOG", "STAND_IN_WEAKENED_REPORT"):
            self.addCleanup(os.environ.pop, variable, None)

    def stand_in(self, report=None, status=0, log=(), cache=None):
        if report is not None:
            os.environ["STAND_IN_REPORT"] = report if isinstance(report, str) else json.dumps(report)
        os.environ["STAND_IN_STATUS"] = str(status)
        os.environ["STAND_IN_LOG"] = "\n".join(log)
        os.environ["STAND_IN_CACHE"] = json.dumps(cache or {})

    def log(self):
        return (self.setup.out / "run.log").read_text()

    ROUTINES_LOG = [goal_line("typed_Insert_ensures_sorted"), goal_line("typed_Fill_some_ensures_all"),
                    goal_line("typed_Fill_assigns_exit", "Qed")]

    def test_a_proof_with_a_goal_not_proved_fails_naming_it(self):
        self.stand_in(wp_report({"Insert": {"ensures_sorted": (0, 1, {"stepout": 1})}}), log=self.ROUTINES_LOG)
        with self.assertRaisesRegex(cp.ProofError, r"^not proved: Insert: ensures_sorted \(1 stepout\)$"):
            cp.prove(self.setup, "routines", "x86_32")
        self.assertIn("-machdep x86_32", self.log())
        self.assertIn(str(self.setup.routines / "range_table.cpp"), self.log())

    def test_a_proof_replays_the_record_within_its_step_limit(self):
        self.stand_in(wp_report({"F": {"ensures_a": (3, 3, {})}}), log=self.ROUTINES_LOG)
        cp.prove(self.setup, "routines", "x86_32")
        session = self.setup.out / "session"
        self.assertIn(f"-wp-prover script,z3,cvc4 -wp-session {session} -wp-steps 80000", self.log())
        self.assertIn(f"-wp-timeout {cp.BACKSTOP_SECONDS} ", self.log())
        self.assertEqual(sorted(path.name for path in (session / "script").iterdir()),
                         ["Fill_some_ensures_all.json", "Insert_ensures_sorted.json"])

    def test_a_proof_whose_goals_the_record_does_not_name_exactly_fails_naming_them(self):
        self.stand_in(wp_report({"F": {"ensures_a": (3, 3, {})}}),
                      log=self.ROUTINES_LOG[1:] + [goal_line("typed_Insert_ensures_count", "CVC4 1.8", steps=7)])
        with self.assertRaisesRegex(cp.ProofError, "(?s)not in goal_steps.txt: typed_Insert_ensures_count .*"
                                    "in goal_steps.txt but no goal of this proof: typed_Insert_ensures_sorted.*"
                                    "scripts/prove.sh --refresh"):
            cp.prove(self.setup, "routines", "x86_32")

    def test_a_goal_that_reaches_the_backstop_is_no_verdict(self):
        # Named by the log where one prover ran, by the report where several did.
        for report, log, named in [
                ({"ensures_sorted": (0, 1, {"unknown": 1})},
                 [goal_line("typed_Insert_ensures_sorted", "CVC4 1.8", "Timeout")], "typed_Insert_ensures_sorted"),
                ({"ensures_sorted": (0, 1, {"timeout": 1})},
                 [goal_line("typed_Insert_ensures_sorted", "Failed")], r"Insert: ensures_sorted \(1 timeout\)")]:
            self.stand_in(wp_report({"Insert": report}), log=log)
            with self.subTest(named=named), self.assertRaisesRegex(
                    cp.ProofError, "past the 1800s backstop, so this run has no verdict: " + named):
                cp.prove(self.setup, "routines", "x86_32")

    def test_one_function_alone_is_not_held_to_the_whole_record(self):
        self.stand_in(wp_report({"Fill": {"ensures_all": (1, 1, {})}}), log=self.ROUTINES_LOG[1:2])
        cp.prove(self.setup, "routines", "x86_32", "Fill", held=False)
        self.assertIn("-wp-steps 80000 -wp-fct Fill", self.log())

    def test_a_functions_run_is_held_to_its_own_goals_in_the_record(self):
        # Fill's goals, recorded both; Insert's are another run's.
        self.stand_in(wp_report({"Fill": {"ensures_all": (2, 2, {})}}), log=self.ROUTINES_LOG[1:])
        cp.prove(self.setup, "routines", "x86_32", "Fill")
        for log, named in [(self.ROUTINES_LOG[1:2], "in goal_steps.txt but no goal of this proof: typed_Fill_assigns_exit"),
                           (self.ROUTINES_LOG, "not in goal_steps.txt: typed_Insert_ensures_sorted")]:
            self.stand_in(wp_report({"Fill": {"ensures_all": (2, 2, {})}}), log=log)
            with self.subTest(named=named), self.assertRaisesRegex(cp.ProofError, named):
                cp.prove(self.setup, "routines", "x86_32", "Fill")

    def test_the_functions_runs_prove_every_goal_of_the_record(self):
        # Insert is not defined in the routines' source, and no goal is
        # recorded of UseStore on the 64-bit model.
        with self.assertRaisesRegex(cp.ProofError, "(?s)routines, x86_32: typed_Insert_ensures_sorted is no goal of "
                                    "a function of range_table.cpp.*caller, x86_64: no goal of UseStore.*refresh"):
            cp.check_record(self.setup)
        (self.setup.routines / "range_table.cpp").write_text("void Insert(void) {}\nvoid Fill(void) {}\n")
        self.setup.record.write_text(RECORD + RECORD.replace("x86_32", "x86_64").split("1000\n", 1)[1])
        cp.check_record(self.setup)

    def test_a_run_shares_its_proofs_alone_through_the_cache(self):
        shared = self.dir / "wp-cache"
        shared.mkdir()
        (shared / "a.json").write_text(json.dumps({"prover": "Z3:4.8.12", "verdict": "valid", "steps": 5}))
        stale = self.setup.out / "cache" / "stale.json"
        stale.parent.mkdir(parents=True)
        stale.write_text("{}")
        self.stand_in(wp_report({"Fill": {"ensures_all": (1, 1, {})}}), log=self.ROUTINES_LOG[1:2], cache={
            "b.json": {"prover": "Z3:4.8.12", "verdict": "valid", "time": 0.1, "steps": 700},
            # A prover stopped at its limit: WP 25 keeps no limit with it.
            "c.json": {"prover": "Z3:4.8.12", "verdict": "unknown"},
            "d.json": {"prover": "CVC4:1.8", "verdict": "valid"}})
        cp.prove(replace(self.setup, cache=shared), "routines", "x86_32", "Fill", held=False)
        self.assertIn(f"-wp-cache update -wp-cache-dir {self.setup.out / 'cache'} ", self.log())
        # The run started from the shared proofs alone.
        self.assertEqual(sorted(p.name for p in (self.setup.out / "cache").iterdir()),
                         ["a.json", "b.json", "c.json", "d.json"])
        self.assertEqual(sorted(p.name for p in shared.iterdir()), ["a.json", "b.json"])
        self.assertEqual(json.loads((shared / "b.json").read_text())["steps"], 700)

    def test_a_run_without_a_cache_proves_every_goal_afresh(self):
        self.stand_in(wp_report({"Fill": {"ensures_all": (1, 1, {})}}), log=self.ROUTINES_LOG[1:2])
        cp.prove(self.setup, "routines", "x86_32", "Fill", held=False)
        self.assertIn("-wp-cache none ", self.log())

    def test_a_function_is_found_in_the_proof_that_defines_it(self):
        self.assertEqual(cp.proof_of_function(self.setup, "Fill"), "routines")
        self.assertEqual(cp.proof_of_function(self.setup, "UseStore"), "caller")
        for name in ("NoSuchRoutine", "Fil"):
            with self.subTest(name=name), self.assertRaisesRegex(cp.ProofError, f"no function {name} in "):
                cp.proof_of_function(self.setup, name)

    def test_a_proof_with_no_goals_fails(self):
        self.stand_in(wp_report({}))
        with self.assertRaisesRegex(cp.ProofError, "no goals"):
            cp.prove(self.setup, "routines", "x86_32")

    def test_frama_c_that_cannot_start_fails_with_the_reason(self):
        setup = replace(self.setup, frama_c=str(self.dir / "missing"))
        with self.assertRaisesRegex(cp.ProofError, "cannot start .*missing"):
            cp.prove(setup, "routines", "x86_32")

    def test_frama_c_that_fails_is_a_failure_with_its_log_even_with_a_report(self):
        self.stand_in(wp_report({"F": {"ensures_a": (1, 1, {})}}), status=3)
        with self.assertRaisesRegex(cp.ProofError, "(?s)exit status 3.*stand-in run: -machdep"):
            cp.prove(self.setup, "routines", "x86_32")

    def test_frama_c_that_writes_no_report_is_a_failure_with_its_log(self):
        self.stand_in()
        with self.assertRaisesRegex(cp.ProofError, "(?s)no report .*stand-in run: -machdep"):
            cp.prove(self.setup, "routines", "x86_32")

    def test_a_weakened_run_passes_only_when_its_recorded_goals_fail_within_their_steps(self):
        failed = goal_line("typed_Fill_some_ensures_all", "CVC4 1.8", "Step limit", steps=6000)
        other = goal_line("typed_Fill_loop_invariant_all_preserved", "Qed")
        self.stand_in(wp_report({"Fill": {"ensures_all": (1, 2, {"stepout": 1})}}), log=[failed, other])
        cp.weakened(self.setup, "Store", "some.all", "routines", "Fill", "some.all")
        copy = (self.setup.out / "range_table.h").read_text()
        self.assertEqual(copy, cp.weaken(HEADER, "Store", "some.all"))
        self.assertIn(f"-I{self.setup.out} {self.setup.out / 'range_table.cpp'}", self.log())
        # Z3 proves it intact in 3000 steps: twice that.
        self.assertIn("-wp-prover z3,cvc4 -wp-steps 6000 -wp-fct Fill -wp-bhv some -wp-prop=all", self.log())

    def test_a_clause_wrongly_recorded_as_needed_fails_its_test(self):
        # The record says both goals fail without frame; one is proved.
        for log, message in [
                ([goal_line("typed_cast_UseStore_assert_kept", "CVC4 1.8", "Unknown", steps=1800),
                  goal_line("typed_cast_UseStore_assert_zero", "Z3 4.8.12", steps=150)],
                 "Store without frame: typed_cast_UseStore_assert_zero still proved, so the caller proof cannot tell"),
                ([goal_line("typed_cast_UseStore_assert_kept", "CVC4 1.8", "Unknown", steps=1800)],
                 "Store without frame: no goal typed_cast_UseStore_assert_zero in UseStore's others_kept")]:
            self.stand_in(wp_report({"UseStore": {"assert_kept": (0, 1, {"unknown": 1})}}), log=log)
            with self.subTest(message=message), self.assertRaisesRegex(
                    cp.ProofError, f"(?s){message}.*weakened_goals.txt is out of date"):
                cp.weakened(self.setup, "Store", "frame", "caller", "UseStore", "others_kept")
        # Each within the most steps either needs intact, kept's 900, times two.
        self.assertIn("-wp-prover z3,cvc4 -wp-steps 1800 -wp-fct UseStore -wp-prop=others_kept", self.log())

    def test_a_clause_with_no_goal_recorded_fails_its_test(self):
        with self.assertRaisesRegex(cp.ProofError, "weakened_goals.txt names no goal that fails without Store "
                                    "zero.result: refresh it"):
            cp.weakened(self.setup, "Store", "zero.result", "caller", "UseStore", "zero")

    def test_a_weakened_run_of_a_clause_not_in_the_header_fails(self):
        with self.assertRaisesRegex(cp.ProofError, "0 clauses named gone"):
            cp.weakened(self.setup, "Store", "gone", "routines", "Fill", "all")

    def test_a_control_proves_the_recorded_goals_within_their_weakened_runs_limits(self):
        self.setup.broken.write_text(BROKEN + "Store zero.kept typed_cast_UseStore_assert_zero 200\n")
        log = [goal_line("typed_cast_UseStore_assert_kept", "CVC4 1.8", steps=800),
               goal_line("typed_cast_UseStore_assert_zero", "Z3 4.8.12", steps=150)]
        self.stand_in(wp_report({"UseStore": {"assert_zero": (1, 1, {}), "assert_kept": (1, 1, {})}}), log=log)
        cp.control(self.setup, "caller", "UseStore")
        # Frame's run gets twice kept's 900 steps; zero.kept's, twice zero's
        # 200, raised to the least.
        for limit, options in [(1800, "-wp-steps 1800 -wp-fct UseStore -wp-prop=others_kept"),
                               (1000, "-wp-steps 1000 -wp-fct UseStore -wp-prop=zero_kept")]:
            with self.subTest(limit=limit):
                self.assertIn("-wp-prover z3,cvc4 " + options, (self.setup.out / str(limit) / "run.log").read_text())

    def test_a_control_fails_naming_the_goals_not_proved(self):
        for report, log, message in [
                ({"assert_zero": (1, 1, {}), "assert_kept": (0, 1, {"stepout": 1})},
                 [goal_line("typed_cast_UseStore_assert_zero")],
                 "within 1800 steps against the intact header: UseStore: assert_kept"),
                ({"assert_zero": (1, 1, {})}, [goal_line("typed_cast_UseStore_assert_zero")],
                 "no goal typed_cast_UseStore_assert_kept in UseStore's others_kept")]:
            self.stand_in(wp_report({"UseStore": report}), log=log)
            with self.subTest(message=message), self.assertRaisesRegex(cp.ProofError, message):
                cp.control(self.setup, "caller", "UseStore")
        with self.assertRaisesRegex(cp.ProofError, "no weakened run targets caller Gone"):
            cp.control(self.setup, "caller", "Gone")

    def test_a_refresh_records_each_goals_prover_and_steps_and_each_clauses_broken_goals(self):
        self.stand_in(wp_report({"Insert": {"ensures_sorted": (1, 1, {})}}), log=[
            goal_line("typed_Insert_ensures_sorted", "Z3 4.8.12", "Unknown", steps=99),
            goal_line("typed_Insert_ensures_sorted", "CVC4 1.8", steps=60000),
            goal_line("typed_Fill_assigns_exit", "Qed")])
        output = io.StringIO()
        with contextlib.redirect_stdout(output), self.assertRaisesRegex(
                cp.ProofError, "no goal of its line fails without Store table, Store frame, .*Twice tight"):
            cp.refresh(self.setup, [("routines", "x86_32")])
        self.assertIn("routines, x86_32: step limit 80000 -> 120000", output.getvalue())
        record = cp.read_record(self.setup.record.read_text())
        self.assertEqual(record.goals["routines", "x86_32"], {"typed_Insert_ensures_sorted": ("CVC4:1.8", 60000),
                                                              "typed_Fill_assigns_exit": ("Qed", 0)})
        self.assertEqual(record.goals["caller", "x86_32"], cp.read_record(RECORD).goals["caller", "x86_32"])
        log = (self.setup.out / "routines.x86_32" / "run.log").read_text()
        self.assertIn(f"-wp-prover z3,cvc4 -wp-steps {cp.REFRESH_STEPS}", log)
        self.assertIn(f"-wp-cache update -wp-cache-dir {self.setup.out / 'routines.x86_32' / 'cache'} ", log)
        # Each line's selection ran intact, then without its clause within
        # twice the most steps its goals took intact; here every goal still
        # held, so no line has a goal.
        self.assertIn(f"-I{self.setup.routines} ",
                      (self.setup.out / "intact" / "Store.some.all" / "run.log").read_text())
        self.assertIn("-wp-steps 120000 -wp-fct Fill -wp-bhv some -wp-prop=all",
                      (self.setup.out / "weakened" / "Store.some.all" / "run.log").read_text())
        self.assertEqual(cp.read_broken(self.setup.broken.read_text()), {})

    def test_a_refresh_records_the_goals_each_clause_breaks_with_their_steps_intact(self):
        self.stand_in(wp_report({"Fill": {"ensures_all": (1, 1, {})}}), log=[
            goal_line("typed_Insert_ensures_sorted", "CVC4 1.8", steps=40000),
            goal_line("typed_Fill_some_ensures_all", "Z3 4.8.12", steps=2500),
            goal_line("typed_Fill_assigns_exit", "Qed")])
        os.environ["STAND_IN_WEAKENED"] = str(self.setup.out / "weakened")
        os.environ["STAND_IN_WEAKENED_REPORT"] = json.dumps(wp_report({"Fill": {"ensures_all": (1, 2, {"stepout": 1})}}))
        os.environ["STAND_IN_WEAKENED_LOG"] = "\n".join([
            goal_line("typed_Fill_some_ensures_all", "Z3 4.8.12", "Step limit", steps=6000),
            goal_line("typed_Fill_assigns_exit", "Qed")])
        output = io.StringIO()
        with contextlib.redirect_stdout(output), self.assertRaisesRegex(
                cp.ProofError, "^no goal of its line fails without Store table, Store frame, Store zero.kept: "
                               "the records are written"):
            cp.refresh(self.setup, [("routines", "x86_32")])
        # Every line's run saw the stand-in's failure but three, whose
        # selections have no goal in the record.
        broken = cp.read_broken(self.setup.broken.read_text())
        self.assertEqual(broken[("Store", "some.all")], {"typed_Fill_some_ensures_all": 2500})
        self.assertEqual(len(broken), 4)
        self.assertIn("-wp-steps 80000 -wp-fct Fill -wp-bhv some -wp-prop=all",
                      (self.setup.out / "weakened" / "Store.some.all" / "run.log").read_text())
        self.assertIn("Store without table: no goal of Store in the record's routines x86_32 proof", output.getvalue())

    def test_a_refresh_that_cannot_prove_a_goal_leaves_the_records(self):
        self.stand_in(wp_report({"Insert": {"ensures_sorted": (0, 1, {"stepout": 1})}}))
        with self.assertRaisesRegex(cp.ProofError, "(?s)not proved: Insert: ensures_sorted.*left as it was"):
            cp.refresh(self.setup, [("routines", "x86_32")])
        self.assertEqual(self.setup.record.read_text(), RECORD)
        self.assertEqual(self.setup.broken.read_text(), BROKEN)


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        # The classes, for the build to register a test of each.
        for name, value in list(globals().items()):
            if isinstance(value, type) and issubclass(value, unittest.TestCase):
                print(name)
    else:
        unittest.main()
