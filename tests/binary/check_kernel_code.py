#!/usr/bin/python3
"""Checks built range-table code, ELF or PE, image or object, for what kernel code must obey.

- The section PAGE exists with the attributes of code (execute, read) and
  no others.
- It holds the range-table routines named on the command line and no other
  function; in an object, no other section holds code.
- Its machine code keeps the kernel-code rules of kernel_code_policy.py. In
  an object, every undefined symbol is something the routines need from
  outside their family.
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
The work is split by job: binary_file.py reads the file (apx.py, the APX
instructions Capstone does not decode), page_check.py, stack_walk.py and
console_check.py check it.

Options: see --help; --list-findings prints each finding and what it
means. Findings are reported as finding_report.py says; each identifier is
listed in FINDINGS and written where its finding is made, and tests match it.
"""
import argparse
import os
import subprocess
import sys

from binary_file import Binary
from console_check import check_console
from finding_report import add_expect_argument, report_findings
from page_check import check_page
from stack_walk import StackUntracked, check_stack, frame_of


# Every finding this check reports and what it means, each made in the
# module named; --list-findings prints them.
FINDINGS = {
    "compile-failed": "the command that makes FILE failed",                          # this file
    "call-not-inlined": "a search calls another routine",                             # this file
    "page-missing": "no section PAGE",                                                # page_check.py
    "page-flags": "PAGE has attributes other than code's",                            # page_check.py
    "missing-routine": "a routine the file does not define",                          # page_check.py
    "routine-outside-page": "a routine in another section",                           # page_check.py
    "stranger-in-page": "a function in PAGE that is no routine",                      # page_check.py
    "code-section-outside-page": "an object's code outside PAGE",                     # page_check.py
    "undecoded-code": "bytes of PAGE from which no instruction decodes",              # page_check.py
    "outside-call": "a call or jump out of PAGE, or a symbol an object needs from elsewhere",  # page_check.py
    "indirect-branch": "a call or jump through a register or memory",                 # page_check.py
    "vector-register": "x87, MMX, SSE or AVX registers, or an instruction of those units",  # kernel_code_policy.py
    "privileged-instruction": "a privileged or port I/O instruction",                 # kernel_code_policy.py
    "extended-general-register": "APX's general registers r16 to r31, which a kernel saves only "
                                 "with the extended processor state",                # kernel_code_policy.py
    "stack-untracked": "a stack pointer the walk cannot follow, or a recursion",      # stack_walk.py
    "stack-budget": "a chain of calls past the budget",                               # stack_walk.py
    "missing-console": "a console function the file does not define",                 # console_check.py
    "console-in-page": "a console function in PAGE",                                  # console_check.py
    "scenario-calls": "the entry function calls a routine other than as often as the scenario",  # console_check.py
}


def scenario_call(text):
    name, _, count = text.partition("=")
    if not name or not count.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=N")
    return name, int(count)


def check_inlined(binary, routines, inlined):
    """A call per probe costs a search far more instructions (bench/README.md)."""
    findings = []
    for name in inlined:
        try:
            _, calls = frame_of(binary, name)
        except StackUntracked:
            continue  # check_stack reports it
        called = sorted({callee for _, callee in calls if callee in routines})
        if called:
            findings.append(("call-not-inlined", f"{name} calls {', '.join(called)}"))
    return findings


def check_routines(binary, routines, stack_budget, inlined):
    """The routines' findings and the stack walk's report (None when it did
    not run): PAGE and the routines in it, then, where PAGE holds them all,
    their stack and the calls left in the searches."""
    findings = check_page(binary, routines)
    report = None
    if not any(f[0] in ("page-missing", "missing-routine") for f in findings):
        stack_findings, report = check_stack(binary, routines, stack_budget)
        findings += stack_findings
        findings += check_inlined(binary, routines, inlined)
    return findings, report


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
            return report_findings(args.file, [("compile-failed", f"{command[0]} exited with {status}")],
                                   args.expect, "", FINDINGS)
    routines = set(args.routines)
    binary = Binary(args.file, args.nm, args.pdb)
    findings, report = check_routines(binary, routines, args.stack_budget, args.inlined)
    if not args.routines_only:
        findings += check_console(binary, routines, args.console, dict(args.calls))
    if report:
        print(f"{args.file}: stack: {report}")
    return report_findings(args.file, findings, args.expect,
                           f"PAGE holds the {len(routines)} routines, code flags only, "
                           "and keeps the kernel-code rules",
                           FINDINGS)


if __name__ == "__main__":
    sys.exit(main())
