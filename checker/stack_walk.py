"""The stack walk: each routine's frame, found by following the stack pointer
along every path through its code (routine_model.py), and the deepest chain of calls among the
routines, judged against the stack budget. No binutils or LLVM tool measures
a finished binary's stack use; compilers report their own frames only."""
import capstone
import capstone.x86 as x86

from binary_file import branch_target

# Instructions that move the stack pointer by whole words: how many. A word
# is the code's width, or 2 bytes under an operand-size prefix (pushf,
# pushaw, push ax). The 32-bit forms (pushfd, pushal and their pops) occur
# in no file the doctored tests make, which are x86-64 objects.
PUSHES = {"push": 1, "pushf": 1, "pushfd": 1, "pushfq": 1, "pushaw": 8, "pushal": 8}
POPS = {"pop": 1, "popf": 1, "popfd": 1, "popfq": 1, "popaw": 8, "popal": 8}
OPERAND_SIZE_PREFIX = 0x66
# The findings made here; check_kernel_code.py's FINDINGS says what each means.
STACK_UNTRACKED = "stack-untracked"
STACK_BUDGET = "stack-budget"

STACK_POINTERS = {x86.X86_REG_RSP, x86.X86_REG_ESP, x86.X86_REG_SP}
FRAME_POINTERS = {x86.X86_REG_RBP, x86.X86_REG_EBP}


class StackUntracked(Exception):
    pass


def frame_of(model, name):
    """The most stack the routine itself uses on any path through it, return
    address included, and each call it makes to a function of the file:
    [(stack in use at the call, callee)]. A tail call reuses the caller's
    return address, so its stack in use leaves that out."""
    # The doctored files that hold these figures to the byte are x86-64: a
    # 32-bit word is shown only on compiled code, far within the budget.
    binary = model.binary
    width = 8 if binary.mode == capstone.CS_MODE_64 else 4
    code = model.routines[name]
    start, end, insns, apx = code.entry, code.end, code.instructions, code.apx
    deepest = width
    calls = []
    seen = {}
    work = [(start, width, None)]  # address, stack in use, frame pointer's depth
    while work:
        address, depth, frame = work.pop()
        # A path that has popped its return address is followed too. An APX
        # instruction is stepped over, with what it pushes or pops, unless
        # it branches or sets the stack pointer otherwise; that, or any
        # other code Capstone does not decode, ends the walk, which then
        # measures nothing.
        while start <= address < end and (address not in seen or seen[address] < depth):
            if address in apx and apx[address].stack is not None:
                seen[address] = depth
                depth += apx[address].stack
                deepest = max(deepest, depth)
                address += apx[address].length
                continue
            if address in apx or address in code.undecoded:
                what = ("an APX instruction moves the stack or branches" if address in apx
                        else "no instruction decodes")
                raise StackUntracked(f"{name}: the walk stops at {name}+{address - start:#x}, where {what}; "
                                     "nothing past it is measured")
            if address not in insns:
                break  # past a trap or hlt, where the model's paths end too
            seen[address] = depth
            insn = insns[address]
            if depth > 1 << 20:
                raise StackUntracked(f"{name}: the stack grows in a loop")
            # Code may use memory below the stack pointer (the red zone of
            # the System V ABI): that is stack in use too. [rsp] itself lies
            # within the depth already counted, so disp < 0 and <= 0 agree.
            for op in insn.operands:
                if op.type == x86.X86_OP_MEM and op.mem.base in STACK_POINTERS and op.mem.disp < 0:
                    deepest = max(deepest, depth - op.mem.disp)
            depth, frame, next_address = step(model, name, insn, depth, frame, width, work, calls)
            deepest = max(deepest, depth)
            if next_address is None:
                break
            address = next_address
    return deepest, calls


def step(model, name, insn, depth, frame, width, work, calls):
    """The stack in use and frame pointer after one instruction, and the next
    instruction on this path (None where the path ends)."""
    binary = model.binary
    code = model.routines[name]
    m = insn.mnemonic
    ops = insn.operands
    following = insn.address + insn.size
    first = ops[0] if ops else None
    second = ops[1] if len(ops) > 1 else None

    def is_reg(op, regs):
        return op is not None and op.type == x86.X86_OP_REG and op.reg in regs

    word = 2 if OPERAND_SIZE_PREFIX in insn.prefix else width
    if m in PUSHES:
        return depth + PUSHES[m] * word, frame, following
    if m in POPS:
        if is_reg(first, FRAME_POINTERS):
            frame = None
        return depth - POPS[m] * word, frame, following
    if m in ("sub", "add") and is_reg(first, STACK_POINTERS):
        if second.type != x86.X86_OP_IMM:
            raise StackUntracked(f"{name}: {m} {insn.op_str}")
        return depth + (second.imm if m == "sub" else -second.imm), frame, following
    if m == "and" and is_reg(first, STACK_POINTERS) and second.type == x86.X86_OP_IMM:
        return depth + (-second.imm - width), frame, following  # worst-case alignment
    if m == "mov" and is_reg(first, FRAME_POINTERS) and is_reg(second, STACK_POINTERS):
        return depth, depth, following
    if m == "mov" and is_reg(first, STACK_POINTERS) and is_reg(second, FRAME_POINTERS) and frame is not None:
        return frame, frame, following
    if m == "lea" and is_reg(first, STACK_POINTERS):
        if second.mem.base in STACK_POINTERS and second.mem.index == 0:
            return depth - second.mem.disp, frame, following
        if second.mem.base in FRAME_POINTERS and second.mem.index == 0 and frame is not None:
            return frame - second.mem.disp, frame, following
        raise StackUntracked(f"{name}: lea {insn.op_str}")
    if m == "leave" and frame is not None:
        return frame - width, None, following
    if m == "enter":
        return depth + width + first.imm, depth + width, following
    if insn.group(capstone.CS_GRP_RET):
        return depth, frame, None
    if insn.group(capstone.CS_GRP_CALL):
        target, _ = branch_target(binary, insn)
        if target == following:
            # A call to the next instruction reads the instruction pointer and
            # leaves its return address on the stack.
            return depth + width, frame, following
        callee = model.entries.get(target)
        if callee is not None:
            calls.append((depth, callee))
        return depth, frame, following
    if insn.group(capstone.CS_GRP_JUMP):
        target, _ = branch_target(binary, insn)
        unconditional = m == "jmp"
        if target is not None and code.holds(target):
            if unconditional:
                return depth, frame, target
            work.append((target, depth, frame))
        elif model.entries.get(target) is not None:
            # A tail call. Only compiled builds show it: a doctored jump
            # cannot aim at another routine, placed where the compiler chose.
            calls.append((depth - width, model.entries[target]))
        return depth, frame, None if unconditional else following
    _, written = insn.regs_access()
    if set(written) & STACK_POINTERS:
        raise StackUntracked(f"{name}: {m} {insn.op_str}")
    return depth, frame, following


def check_stack(model, budget):
    """Each routine's frame and the deepest chain of calls among the routines."""
    routines = model.routines.keys()
    frames, calls = {}, {}
    try:
        for name in sorted(routines):
            frames[name], calls[name] = frame_of(model, name)
    except StackUntracked as e:
        return [(STACK_UNTRACKED, f"cannot follow the stack pointer in {e}")], None

    chains = {}

    def chain(name, path):
        if name in path:
            raise StackUntracked(f"a recursion: {' > '.join(path + (name,))}")
        if name not in chains:
            best = (frames[name], (name,))
            for depth, callee in calls[name]:
                if callee in routines:
                    below, below_path = chain(callee, path + (name,))
                    best = max(best, (depth + below, (name,) + below_path))
            chains[name] = best
        return chains[name]

    try:
        deepest, path = max(chain(name, ()) for name in sorted(routines))
    except StackUntracked as e:
        return [(STACK_UNTRACKED, str(e))], None
    report = (", ".join(f"{n} {frames[n]}" for n in sorted(routines, key=lambda n: -frames[n]))
              + f"; deepest chain {' > '.join(path)}: {deepest} bytes")
    if budget is not None:
        report += f", budget {budget}"
        if deepest > budget:
            return [(STACK_BUDGET, f"{' > '.join(path)} uses {deepest} bytes of stack, over the budget of {budget}")], report
    return [], report
