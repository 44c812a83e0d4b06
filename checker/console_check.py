"""The console's checks: its functions lie outside PAGE, and its entry
function calls each routine of the scenario as often as the scenario does,
through real calls rather than inlined copies."""
import capstone

from binary_file import branch_target, disassemble

# The findings made here; check_kernel_code.py's FINDINGS says what each means.
MISSING_CONSOLE = "missing-console"
CONSOLE_IN_PAGE = "console-in-page"
SCENARIO_CALLS = "scenario-calls"


def check_console(binary, routines, console, scenario_calls):
    """The console's functions (its entry function first) lie outside PAGE,
    and the entry function makes exactly the scenario's calls to the
    routines, {name: count}."""
    missing = sorted(set(console) - binary.functions.keys())
    if missing:
        return [(MISSING_CONSOLE, f"{name}: no such function") for name in missing]
    findings = [(CONSOLE_IN_PAGE, f"the console's {name} lies in PAGE")
                for name in sorted(console) if binary.in_page(binary.functions[name])]

    entry = console[0]
    address_of = {binary.functions[n]: n for n in routines}
    calls = {}
    for insn in disassemble(binary, *binary.function_bounds(entry)):
        if insn.group(capstone.CS_GRP_CALL):
            name = address_of.get(branch_target(binary, insn)[0])
            if name:
                calls[name] = calls.get(name, 0) + 1
    for name in sorted(calls.keys() | scenario_calls.keys()):
        if calls.get(name, 0) != scenario_calls.get(name, 0):
            findings.append((SCENARIO_CALLS, f"{entry} calls {name} {calls.get(name, 0)} times, "
                                               f"not {scenario_calls.get(name, 0)}"))
    return findings
