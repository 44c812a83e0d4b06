/*
 * Records which of the listed routine instructions the emulated calls ran, and which way each
 * conditional branch went. The constructor decodes every listed address once with Capstone.
 * OnBlock is called for each block the CPU runs: it decodes the block the first time it sees it,
 * marks its instructions as run, and holds the block's closing branch pending until the next
 * block's address shows where control went. StartCall must come before each call, and Report
 * totals the sets afterwards.
 */
#include "coverage.h"

#include <sstream>
#include <stdexcept>

#include <capstone/capstone.h>

namespace {

// Capstone puts JMP in the jump group too, so any jump-group instruction other than JMP counts as
// conditional here.
bool IsConditionalBranch(csh cs, const cs_insn *insn)
{
    return cs_insn_group(cs, insn, X86_GRP_JUMP) && insn->id != X86_INS_JMP;
}

// Only a branch whose single operand is an immediate has a target known without running it; a
// branch through a register or memory is not tracked as conditional.
bool DirectTarget(const cs_insn *insn, uint64_t *target)
{
    const cs_x86 &x = insn->detail->x86;
    if (x.op_count == 1 && x.operands[0].type == X86_OP_IMM) {
        *target = static_cast<uint64_t>(x.operands[0].imm);
        return true;
    }
    return false;
}

} // namespace

Coverage::Coverage(const ImageFiles &image) : image_(image), pageEnd_(image.pageAddress + image.page.size())
{
    csh cs = 0;
    // The word width of the image's calling convention picks 64-bit or 32-bit decoding.
    if (cs_open(CS_ARCH_X86, IsWide(image.convention) ? CS_MODE_64 : CS_MODE_32, &cs) != CS_ERR_OK) {
        throw std::runtime_error("cs_open failed");
    }
    cs_ = cs;
    // Detail must be on before any decoding, because cs_insn_group and the operands DirectTarget
    // reads come from it.
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    FindInstructions();
}

Coverage::~Coverage()
{
    // cs_ is held as a size_t, and cs_close takes the address of a csh, so a local copy is closed.
    csh cs = cs_;
    cs_close(&cs);
}

bool Coverage::Decode(uint64_t address, void *insn) const
{
    if (!InPage(address)) return false;
    const uint8_t *code = image_.page.data() + (address - image_.pageAddress);
    // The size runs only to PAGE's end, so an instruction that would straddle that end fails to
    // decode instead of reading past the page's bytes.
    size_t size = pageEnd_ - address;
    uint64_t at = address;
    // cs_disasm_iter advances only these local copies of code, size and address.
    return cs_disasm_iter(cs_, &code, &size, &at, static_cast<cs_insn *>(insn));
}

// The routines' instructions, as the image's files list them: what the
// checker's model found by following each routine's own paths, so that
// padding and a driver's own code beside them are none of them.
void Coverage::FindInstructions()
{
    cs_insn *insn = cs_malloc(cs_);
    for (uint64_t address : image_.instructions) {
        if (!Decode(address, insn)) {
            // The cs_malloc buffer is freed before throwing.
            cs_free(insn, 1);
            throw std::runtime_error(image_.name + ": no instruction decodes at the listed " + Hex(address));
        }
        Instruction &i = instructions_[address];
        i.size = insn->size;
        i.text = std::string(insn->mnemonic) + " " + insn->op_str;
        uint64_t target = 0;
        if (IsConditionalBranch(cs_, insn) && DirectTarget(insn, &target)) {
            i.conditional = true;
            i.target = target;
        }
    }
    cs_free(insn, 1);
}

// A block's instructions and closing branch are the same each time it
// runs: found, and its instructions recorded as run, the first time.
const Coverage::Block &Coverage::BlockAt(uint64_t address, uint32_t size)
{
    auto found = blocks_.find(address);
    // A block seen again at the same address but with a different size is decoded anew and
    // replaces the cached one.
    if (found != blocks_.end() && found->second.size == size) return found->second;
    Block block;
    block.size = size;
    // Code outside PAGE is not decoded: it counts as one instruction per block, and nothing in it
    // is marked as run.
    if (!InPage(address)) {
        block.instructions = 1;
    } else {
        cs_insn *insn = cs_malloc(cs_);
        uint64_t lastAddress = 0;
        // Decoding stops at the block's end or at the first address that fails to decode, and
        // lastAddress then holds the last instruction decoded.
        for (uint64_t at = address; at < address + size && Decode(at, insn); at += insn->size) {
            executed_.insert(at);
            lastAddress = at;
            block.instructions++;
        }
        cs_free(insn, 1);
        auto last = instructions_.find(lastAddress);
        // The pointer into instructions_ stays valid because that map is filled only in the
        // constructor, and std::map nodes never move.
        if (block.instructions && last != instructions_.end() && last->second.conditional) {
            block.branch = &last->second;
            block.branchAddress = lastAddress;
        }
    }
    return blocks_.insert_or_assign(address, block).first->second;
}

void Coverage::StartCall()
{
    // Without this reset, the first block of a call would settle a branch that ended the previous
    // call.
    pendingBranch_ = nullptr;
    callInstructions_ = 0;
}

void Coverage::OnBlock(uint64_t address, uint32_t size)
{
    // The branch that closed the previous block is settled by where control went next. For
    // example, a 2-byte jcc at 0x1000 with target 0x1010 counts as taken if this block starts at
    // 0x1010, fallen through if it starts at 0x1002, and neither if control went elsewhere.
    if (pendingBranch_) {
        uint64_t fallThrough = pendingBranchAddress_ + pendingBranch_->size;
        if (address == pendingBranch_->target) taken_.insert(pendingBranchAddress_);
        if (address == fallThrough) notTaken_.insert(pendingBranchAddress_);
        pendingBranch_ = nullptr;
    }
    const Block &block = BlockAt(address, size);
    callInstructions_ += block.instructions;
    pendingBranch_ = block.branch;
    pendingBranchAddress_ = block.branchAddress;
}

std::string Coverage::Report(Findings &findings) const
{
    size_t reached = 0, directions = 0, branches = 0;
    for (const auto &i : instructions_) {
        // One finding an instruction: never run, or a branch run one way
        // only (a branch never run is taken neither way).
        bool ran = executed_.count(i.first) != 0;
        bool taken = taken_.count(i.first) != 0, fallen = notTaken_.count(i.first) != 0;
        if (ran) reached++;
        if (i.second.conditional) {
            branches++;
            // A bool converts to 0 or 1, so each branch adds at most two directions.
            directions += size_t{taken} + size_t{fallen};
        }
        const char *missing = nullptr;
        if (!ran) {
            missing = "never executed: ";
        } else if (i.second.conditional && !(taken && fallen)) {
            // A branch that ran but was never taken is reported as never taken, whether or not it
            // fell through.
            missing = taken ? "never fallen through: " : "never taken: ";
        }
        if (missing) findings.Add(Finding::Coverage, missing + i.second.text, i.first);
    }
    std::ostringstream out;
    out << reached << " of " << instructions_.size() << " instructions, " << directions << " of " << 2 * branches
        << " branch directions";
    return out.str();
}
