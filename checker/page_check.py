"""The placement and code checks: PAGE holds the routines, with the
attributes of code, and every instruction of the routines (routine_model.py)
keeps the rules of kernel_code_policy.py, wherever in the file they lie.

The rest of the file is not judged: a driver's own functions, in PAGE or
elsewhere, may call what they like. Only the project's own builds, whose
PAGE holds the routines alone, are held to that too (own_page)."""
import capstone

import kernel_code_policy as policy
from finding_report import Finding

# The findings made here; check_kernel_code.py's FINDINGS says what each means.
PAGE_MISSING = "page-missing"
PAGE_FLAGS = "page-flags"
MISSING_ROUTINE = "missing-routine"
ROUTINE_OUTSIDE_PAGE = "routine-outside-page"
STRANGER_IN_PAGE = "stranger-in-page"
CODE_SECTION_OUTSIDE_PAGE = "code-section-outside-page"
UNDECODED_CODE = "undecoded-code"


def check_placement(binary, routines, own_page):
    """PAGE and where the routines lie; with own_page, that PAGE holds
    nothing else and an object no code outside it."""
    findings = []
    pages = [s for s in binary.sections if s.name == "PAGE"]
    if not pages:
        return [(PAGE_MISSING, "no section named PAGE")]
    for page in pages:
        if page.flags != binary.code_flags:
            findings.append((PAGE_FLAGS, f"PAGE attributes are {page.flags:#x}, not code only ({binary.code_flags:#x})"))

    missing = sorted(routines - binary.functions.keys())
    if missing:
        return findings + [(MISSING_ROUTINE, f"{name}: no such function") for name in missing]
    for name in sorted(routines):
        if not binary.in_page(binary.functions[name]):
            where = binary.section_at(binary.functions[name])
            findings.append(Finding(ROUTINE_OUTSIDE_PAGE, f"{name} lies in {where.name if where else '?'}, not PAGE",
                                    binary.functions[name]))
    if not own_page:
        return findings
    strangers = sorted(n for n, a in binary.functions.items() if binary.in_page(a) and n not in routines)
    if strangers:
        findings.append((STRANGER_IN_PAGE, f"PAGE holds functions that are not range-table routines: {strangers}"))
    if binary.is_object:
        for s in binary.sections:
            if s.code and s.name != "PAGE" and s.data:
                findings.append((CODE_SECTION_OUTSIDE_PAGE, f"section {s.name} holds {len(s.data)} bytes of code"))
    return findings


def _where(code, insn):
    return f"{code.name}+{insn.address - code.entry:#x}: {insn.mnemonic} {insn.op_str}"


def _undefined_references(binary, insn):
    """Symbols an object leaves undefined that the instruction refers to."""
    fields = (binary.relocations.get(a) for a in range(insn.address + 1, insn.address + insn.size))
    return sorted({r.symbol for r in fields if r is not None and r.address is None})


def check_code(binary, model):
    """Each routine's instructions against the rules, and every branch that
    leaves it for anything but another routine's entry."""
    findings = []
    judged = set()
    for name in sorted(model.routines):
        code = model.routines[name]
        for address in code.undecoded:
            findings.append(Finding(UNDECODED_CODE, f"{name}+{address - code.entry:#x}: no instruction decodes here",
                                    address))
        for out in code.exits:
            where, at = _where(code, out.insn), out.insn.address
            if out.kind == "indirect":
                findings.append(Finding(policy.INDIRECT_BRANCH_FINDING, f"{where}: indirect branch", at))
            elif out.kind == "fall":
                findings.append(Finding(policy.OUTSIDE_CALL_FINDING, f"{where}: runs past the routine's end", at))
            elif out.target is None:
                findings.append(Finding(policy.OUTSIDE_CALL_FINDING,
                                        f"{where}: needs {out.symbol} from outside the routines", at))
            else:
                lands = binary.function_at(out.target)
                findings.append(Finding(policy.OUTSIDE_CALL_FINDING, f"{where}: leaves the routines"
                                        + (f" for {lands}" if lands else ""), at))
        for address in sorted(code.apx):
            if code.apx[address].registers and address not in judged:
                judged.add(address)
                finding, reason = policy.extended_register_finding(code.apx[address].registers)
                findings.append(Finding(finding, f"{name}+{address - code.entry:#x}: an APX instruction: {reason}",
                                        address))
        for address in sorted(code.instructions):
            if address in judged:
                continue  # the body of routines the linker folded into one
            judged.add(address)
            insn = code.instructions[address]
            where = _where(code, insn)
            findings += [Finding(finding, f"{where}: {reason}", address)
                         for finding, reason in policy.instruction_findings(insn)]
            # A branch's symbol is judged with the exits above.
            if binary.is_object and not (insn.group(capstone.CS_GRP_JUMP) or insn.group(capstone.CS_GRP_CALL)):
                findings += [Finding(policy.OUTSIDE_CALL_FINDING, f"{where}: needs {symbol} from outside the routines",
                                     address) for symbol in _undefined_references(binary, insn)]
    return findings
