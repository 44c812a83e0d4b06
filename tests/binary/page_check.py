"""The placement and code checks: PAGE holds the routines and nothing else,
with the attributes of code, and every instruction in it keeps the rules of
kernel_code_policy.py."""
import capstone

import kernel_code_policy as policy
from binary_file import branch_target, decode


def check_page(binary, routines):
    """PAGE, its routines and its machine code."""
    findings = []
    pages = [s for s in binary.sections if s.name == "PAGE"]
    if not pages:
        return [("page-missing", "no section named PAGE")]
    for page in pages:
        if page.flags != binary.code_flags:
            findings.append(("page-flags", f"PAGE attributes are {page.flags:#x}, not code only ({binary.code_flags:#x})"))

    missing = sorted(routines - binary.functions.keys())
    if missing:
        return findings + [("missing-routine", f"{name}: no such function") for name in missing]
    for name in sorted(routines):
        if not binary.in_page(binary.functions[name]):
            where = binary.section_at(binary.functions[name])
            findings.append(("routine-outside-page", f"{name} lies in {where.name if where else '?'}, not PAGE"))
    strangers = sorted(n for n, a in binary.functions.items() if binary.in_page(a) and n not in routines)
    if strangers:
        findings.append(("stranger-in-page", f"PAGE holds functions that are not range-table routines: {strangers}"))
    if binary.is_object:
        for s in binary.sections:
            if s.code and s.name != "PAGE" and s.data:
                findings.append(("code-section-outside-page", f"section {s.name} holds {len(s.data)} bytes of code"))
        for name in sorted(set(binary.undefined)):
            findings.append(("outside-call", f"needs {name} from outside the routines"))

    for page in pages:
        insns, apx, stop = decode(binary, page.address, page.address + len(page.data))
        for address, found in apx.items():
            if found.registers:
                finding, reason = policy.extended_register_finding(found.registers)
                findings.append((finding, f"PAGE+{address - page.address:#x}: an APX instruction: {reason}"))
        if stop is not None:
            findings.append(("undecoded-code", f"PAGE+{stop - page.address:#x}: no instruction decodes here"))
        for insn in insns:
            where = f"PAGE+{insn.address - page.address:#x}: {insn.mnemonic} {insn.op_str}"
            if insn.group(capstone.CS_GRP_CALL) or insn.group(capstone.CS_GRP_JUMP):
                target, symbol = branch_target(binary, insn)
                if target is None and symbol is None:
                    findings.append((policy.INDIRECT_BRANCH_FINDING, f"{where}: indirect branch"))
                elif target is not None and not binary.in_page(target):
                    findings.append((policy.OUTSIDE_CALL_FINDING, f"{where}: leaves PAGE"))
                # A branch to an undefined symbol is reported with the symbol.
            findings += [(finding, f"{where}: {reason}") for finding, reason in policy.instruction_findings(insn)]
    return findings
