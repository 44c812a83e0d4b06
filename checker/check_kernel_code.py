#!/usr/bin/python3
"""Checks built range-table code, ELF or PE, image or object, for what kernel code must obey.

- The section PAGE exists with the attributes of code (execute, read) and
  no others.
- It holds the range-table routines named on the command line and no other
  function; in an object, no other section holds code.
- The routines' machine code, every instruction their paths reach
  (routine_model.py), keeps the kernel-code rules of kernel_code_policy.py,
  and leaves them only for another routine's entry.
- Each routine's stack frame, and the deepest chain of calls among the
  routines, return addresses included, stay within the stack budget.
- The routines named by --inlined call no other routine: the searches, whose
  compare routines every optimising build inlines.
- Unless the file holds the routines alone: the console's functions lie
  outside PAGE, and its entry function makes the scenario's calls to the
  routines, as real calls, so no copy of a routine was inlined into it.

The build names the routines, the console's functions and the scenario's
calls (TESTBED_ROUTINES, TESTBED_CONSOLE_FUNCTIONS, TESTBED_SCENARIO_CALLS).
After "--", a command that first makes FILE, run in FILE's folder: the
routines compiled on their own, as a driver's build would compile them.
The work is split by job: binary_file.py reads the file, routine_model.py
finds the routines' instructions (apx.py, the APX instructions Capstone does
not decode), page_check.py, stack_walk.py and console_check.py check them.

Options: see --help; --list-findings prints each finding and what it
means. Findings are reported as finding_report.py says; each identifier is
named once, in the module that makes it, listed in FINDINGS with its
meaning, and tests match it.
"""
import argparse
import os
import subprocess
import sys

import console_check as console
import kernel_code_policy as policy
import page_check as page
import stack_walk as stack
from binary_file import Binary
from console_check import check_console
from finding_report import add_expect_argument, report_findings, run_checker
from page_check import check_code, check_placement
from routine_model import RoutineModel
from stack_walk import StackUntracked, check_stack, frame_of


# Every finding this check reports and what it means, each ID named once,
# in the module that makes it; --list-findings prints them.
COMPILE_FAILED = "compile-failed"
CALL_NOT_INLINED = "call-not-inlined"
FINDINGS = {
    COMPILE_FAILED: "the command that makes FILE failed",
    CALL_NOT_INLINED: "a search calls another routine",
    page.PAGE_MISSING: "no section PAGE",
    page.PAGE_FLAGS: "PAGE has attributes other than code's",
    page.MISSING_ROUTINE: "a routine the file does not define",
    page.ROUTINE_OUTSIDE_PAGE: "a routine in another section",
    page.STRANGER_IN_PAGE: "a function in PAGE that is no routine (the project's own builds only)",
    page.CODE_SECTION_OUTSIDE_PAGE: "an object's code outside PAGE (the project's own builds only)",
    page.UNDECODED_CODE: "bytes on a routine's path from which no instruction decodes",
    policy.OUTSIDE_CALL_FINDING: "a routine's call or jump to anything but a routine's entry, "
                                 "or a symbol it needs from elsewhere",
    policy.INDIRECT_BRANCH_FINDING: "a call or jump through a register or memory",
    policy.VECTOR_FINDING: "x87, MMX, SSE or AVX registers, or an instruction of those units",
    policy.PRIVILEGED_FINDING: "a privileged or port I/O instruction",
    policy.EXTENDED_REGISTER_FINDING: "APX's general registers r16 to r31, which a kernel saves only "
                                      "with the extended processor state",
    stack.STACK_UNTRACKED: "a stack pointer the walk cannot follow, or a recursion",
    stack.STACK_BUDGET: "a chain of calls past the budget",
    console.MISSING_CONSOLE: "a console function the file does not define",
    console.CONSOLE_IN_PAGE: "a console function in PAGE",
    console.SCENARIO_CALLS: "the entry function calls a routine other than as often as the scenario",
}
# Findings about cost, not a breach of the kernel-code rules.
COST_FINDINGS = {CALL_NOT_INLINED}
# Findings that leave the routines' bytes not all in PAGE.
PLACEMENT_FINDINGS = {page.PAGE_MISSING, page.MISSING_ROUTINE, page.ROUTINE_OUTSIDE_PAGE}


def scenario_call(text):
    name, _, count = text.partition("=")
    if not name or not count.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=N")
    return name, int(count)


def check_inlined(model, inlined):
    """A call per probe costs a search far more instructions (bench/README.md)."""
    routines = model.routines.keys()
    findings = []
    for name in inlined:
        try:
            _, calls = frame_of(model, name)
        except StackUntracked:
            continue  # check_stack reports it
        called = sorted({callee for _, callee in calls if callee in routines})
        if called:
            findings.append((CALL_NOT_INLINED, f"{name} calls {', '.join(called)}"))
    return findings


def check_routines(binary, routines, stack_budget, inlined, own_page=True):
    """The routines' findings, the stack walk's report and the routines'
    model (both None when they could not be made): PAGE and the routines in it, then, where the file defines them
    all, their code, their stack and the calls left in the searches. With
    own_page, PAGE must hold the routines alone, as the project's own builds'
    does; a user's file keeps code of its own there."""
    findings = check_placement(binary, routines, own_page)
    report = model = None
    if not any(f[0] in (page.PAGE_MISSING, page.MISSING_ROUTINE) for f in findings):
        model = RoutineModel(binary, routines)
        findings += check_code(binary, model)
        stack_findings, report = check_stack(model, stack_budget)
        findings += stack_findings
        findings += check_inlined(model, inlined)
    return findings, report, model


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    options, command = argv[:split], argv[split + 1:]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     usage="%(prog)s FILE OPTION... [-- COMMAND...]")
    parser.add_argument("file")
    parser.add_argument("--routines", nargs="+", required=True, metavar="NAME",
                        help="the range-table routines, all of which PAGE must hold")
    parser.add_argument("--console", nargs="+", metavar="NAME",
                        help="the console's functions, its entry function first")
    parser.add_argument("--calls", nargs="+", type=scenario_call, metavar="NAME=N",
                        help="how often the entry function calls each routine; any other, never")
    parser.add_argument("--nm", help="the toolchain's nm, which lists a PE image's symbols; "
                                     "without it the image's exports name the routines")
    parser.add_argument("--pdb", help="a PE image's PDB, read with llvm-pdbutil, which names its functions; "
                                      "its GUID and age must be the image's")
    parser.add_argument("--routines-only", action="store_true",
                        help="a library or object of the routines alone: skip the console's checks")
    parser.add_argument("--stack-budget", type=int, metavar="BYTES",
                        help="the most stack any chain of the routines may use; "
                             "without it the figures are reported but not judged")
    parser.add_argument("--inlined", nargs="+", default=[], metavar="NAME",
                        help="routines that must call no other routine, their calls inlined")
    add_expect_argument(parser, FINDINGS)
    args = parser.parse_args(options)
    if not args.routines_only and not (args.console and args.calls):
        parser.error("the console's checks need --console and --calls (or --routines-only)")
    if command:
        print(" ".join(command), flush=True)
        status = subprocess.run(command, cwd=os.path.dirname(os.path.abspath(args.file))).returncode
        if status != 0:
            return report_findings(args.file, [(COMPILE_FAILED, f"{command[0]} exited with {status}")],
                                   args.expect, "", FINDINGS)
    routines = set(args.routines)
    binary = Binary(args.file, args.nm, args.pdb)
    findings, report, _ = check_routines(binary, routines, args.stack_budget, args.inlined)
    if not args.routines_only:
        findings += check_console(binary, routines, args.console, dict(args.calls))
    if report:
        print(f"{args.file}: stack: {report}")
    return report_findings(args.file, findings, args.expect,
                           f"PAGE holds the {len(routines)} routines, code flags only, "
                           "and keeps the kernel-code rules",
                           FINDINGS)


if __name__ == "__main__":
    run_checker(main, "check_kernel_code")
