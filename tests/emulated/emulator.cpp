/*
 * Runs a driver image's range-table routines on an emulated x86 CPU and audits every call.
 * LoadImageFiles reads the routine entries, the convention and the PAGE bytes. The Emulator
 * constructor maps PAGE, a table region backed by this program's memory with a page on either
 * side, a stack and a return page, hooks every block and memory access, and decodes every
 * instruction reachable from the entries. Each Call sets registers and stack as the image's
 * convention says and runs to the return page. It then checks the stack pointer, the registers the
 * convention keeps and, for lookups and insertions, the recorded accesses; EmulatedRoutines turns
 * table calls on region memory into such calls.
 */
#include "emulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

namespace {

// RoutineName indexes this by Routine's value, and the manifest's routine names are matched
// against it, so its order must follow Routine's.
const char *const RoutineNames[RoutineCount] = {
    "RangeTableInitialize", "RangeTableAppend",  "RangeCompareValue",           "RangeCompare",
    "RangeTableFind",       "RangeTableFindInsertPosition", "RangeTableInsert"};

// The stack's 64 KiB hold the caller's frame near the top and everything the budget lets the
// routine use below it.
const uint64_t StackAddress = 0x50000000;
const uint64_t StackBytes = 0x10000;
// The routine returns to an address of its own page, never executed: the
// emulation stops on reaching it.
const uint64_t ReturnAddress = 0x50100000;
// A power of two, which AlignDown and AlignUp rely on: AlignUp(0x1001) is 0x2000, while
// AlignUp(0x1000) stays 0x1000.
const uint64_t PageSize = 0x1000;
// A call that runs longer than this is looping: the longest call the tests
// make executes a few million instructions.
const uint64_t InstructionLimit = 200000000;
// Texts kept per finding id, both in total and per TakeRecent window; the rest are only counted.
const size_t TextsKept = 3;

uint64_t AlignDown(uint64_t v) { return v & ~(PageSize - 1); }
uint64_t AlignUp(uint64_t v) { return (v + PageSize - 1) & ~(PageSize - 1); }

std::string Hex(uint64_t v)
{
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// Turns a Unicorn error into an exception carrying the step's name; main catches it and exits with
// 2.
void Check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

// Counts the shifts until v reaches 0: FloorLog2(1) is 0, FloorLog2(7) is 2, FloorLog2(8) is 3,
// and 0 gives 0.
unsigned FloorLog2(uint64_t v)
{
    unsigned n = 0;
    while (v >>= 1) n++;
    return n;
}

// One instruction of the routines, as decoded from PAGE.
struct Instruction {
    uint32_t size = 0;
    std::string text;
    // Set only when the branch's target is an immediate, since only then can the taken and
    // fallen-through ways be told apart.
    bool conditional = false; // a conditional branch to target
    uint64_t target = 0;
};

// A block of instructions as the emulator executes it.
struct BlockInfo {
    uint32_t size = 0;
    // Start address of each instruction decoded in the block; their number is what the block adds
    // to the call's instruction count.
    std::vector<uint64_t> addresses;
    // Found once, when the block is analysed, and reported again on every execution so that each
    // call running the block names them.
    std::vector<std::pair<std::string, std::string>> problems; // (finding, text)
};

struct Access {
    bool write;
    uint64_t offset; // from the table's start
    uint32_t size;
};

} // namespace

const char *RoutineName(Routine routine) { return RoutineNames[static_cast<int>(routine)]; }

// The manifest is whitespace-separated keys, each followed by its values: name, convention, page
// (a hex address) and routine (a name and a hex address). A routine name not in RoutineNames is
// ignored, a repeated key keeps its last value, and every listed routine must appear.
ImageFiles LoadImageFiles(const std::string &directory)
{
    ImageFiles image;
    std::ifstream manifest(directory + "/image.txt");
    if (!manifest) throw std::runtime_error(directory + "/image.txt: cannot be read");
    bool found[RoutineCount] = {};
    std::string key;
    while (manifest >> key) {
        if (key == "name") {
            manifest >> image.name;
        } else if (key == "convention") {
            std::string c;
            manifest >> c;
            if (c == "cdecl") image.convention = Convention::Cdecl;
            else if (c == "microsoft-x64") image.convention = Convention::MicrosoftX64;
            else if (c == "sysv-x64") image.convention = Convention::SystemVX64;
            else throw std::runtime_error(directory + "/image.txt: unknown convention " + c);
        } else if (key == "page") {
            // Switches to hex for the address and back, so later numbers are read in decimal.
            manifest >> std::hex >> image.pageAddress >> std::dec;
        } else if (key == "routine") {
            std::string name;
            uint64_t address = 0;
            manifest >> name >> std::hex >> address >> std::dec;
            for (int i = 0; i < RoutineCount; i++) {
                if (name == RoutineNames[i]) {
                    image.routines[i] = address;
                    found[i] = true;
                }
            }
        } else {
            throw std::runtime_error(directory + "/image.txt: unknown key " + key);
        }
    }
    for (int i = 0; i < RoutineCount; i++) {
        if (!found[i]) throw std::runtime_error(directory + "/image.txt: no address for " + RoutineNames[i]);
    }
    std::ifstream page(directory + "/page.bin", std::ios::binary);
    if (!page) throw std::runtime_error(directory + "/page.bin: cannot be read");
    image.page.assign(std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>());
    // An empty PAGE is refused, since no routine could lie in it.
    if (image.page.empty()) throw std::runtime_error(directory + "/page.bin: empty");
    return image;
}

void Findings::Add(const std::string &id, const std::string &text)
{
    // counts_ keeps the total per id, and only the first TextsKept texts are stored; the recent
    // window counts separately, so each window shows its own first texts.
    if (counts_[id]++ < TextsKept) texts_[id].push_back(text);
    if (recentCounts_[id]++ < TextsKept) recent_ += id + ": " + text + "\n";
}

std::string Findings::TakeRecent()
{
    std::string recent;
    for (const auto &c : recentCounts_) {
        // The summary lines go into the window's text before it is handed over; the totals in
        // counts_ are left as they are.
        if (c.second > TextsKept) recent_ += c.first + ": and " + std::to_string(c.second - TextsKept) + " more\n";
    }
    recent.swap(recent_);
    // Clearing the window's counts lets the next window keep texts again.
    recentCounts_.clear();
    return recent;
}

std::set<std::string> Findings::Ids() const
{
    std::set<std::string> ids;
    for (const auto &c : counts_) ids.insert(c.first);
    return ids;
}

void Findings::Print(const std::string &name) const
{
    for (const auto &c : counts_) {
        // texts_ has an entry for every id in counts_, because Add stores the first text of each
        // id, so at() finds it.
        for (const std::string &text : texts_.at(c.first)) {
            std::cout << name << ": " << c.first << ": " << text << "\n";
        }
        if (c.second > TextsKept) {
            std::cout << name << ": " << c.first << ": and " << c.second - TextsKept << " more\n";
        }
    }
}

struct Emulator::Impl {
    const ImageFiles &image;
    uint32_t stackBudget;
    Findings &findings;
    uc_engine *uc = nullptr;
    csh cs = 0;
    // True for both x64 conventions; it selects 64-bit mode, RIP, RSP and RAX, and 8-byte return
    // addresses.
    bool wide; // x64
    // One past PAGE's last byte, not rounded to a page: InPage and Decode stop here, while the
    // mapping is rounded out.
    uint64_t pageEnd;

    // The routines' instructions, reached from their entries, and what the
    // calls so far executed of them.
    std::map<uint64_t, Instruction> instructions;
    // Addresses of every in-PAGE instruction that any call executed, kept across calls for
    // ReportCoverage.
    std::set<uint64_t> executed;
    std::set<uint64_t> taken;    // conditional branches taken
    std::set<uint64_t> notTaken; // and not taken
    // Analyses cached by block start; a block is analysed again when Unicorn reports the same
    // start with another size.
    std::unordered_map<uint64_t, BlockInfo> blocks;

    // The call under way.
    Routine routine = Routine::Initialize;
    std::string call; // the call as text, for findings
    // False for CallOnEntries, whose accesses are neither recorded nor checked against Count.
    bool onTable = false;
    uint64_t blockStart = 0, blockEnd = 0;
    // Count as read from the header before the call; the slot-past-count and lookup-steps checks
    // use it even if the routine changes Count.
    uint64_t countAtStart = 0;
    // stackLow up to stackHigh is the stack the routine may use: the budget below callerSp plus
    // the argument bytes above it.
    uint64_t stackLow = 0, stackHigh = 0, callerSp = 0;
    // Lowest stack address touched in the call, starting at callerSp.
    uint64_t deepest = 0;
    uint64_t instructionCount = 0;
    // The conditional branch that ended the last block, waiting for the next block to show which
    // way it went.
    const Instruction *pendingBranch = nullptr;
    uint64_t pendingBranchAddress = 0;
    std::vector<Access> accesses;
    // Set once a hook has reported why the call stopped, so that Call neither reports again nor
    // runs the after-call checks.
    bool failed = false;
    // Optional edge counters, indexed by a hash of the previous and the current block address.
    uint8_t *edgeCounters = nullptr;
    size_t edgeCounterCount = 0;
    uint64_t previousBlock = 0;

    Impl(const ImageFiles &image_, uint32_t budget, Findings &findings_)
        : image(image_), stackBudget(budget), findings(findings_),
          wide(image_.convention != Convention::Cdecl), pageEnd(image_.pageAddress + image_.page.size())
    {
    }

    uint64_t Pc()
    {
        uint64_t pc = 0;
        // For 32-bit code, EIP is read into the low half of the zeroed pc.
        uc_reg_read(uc, wide ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
        return pc;
    }

    void Report(const std::string &id, const std::string &text)
    {
        findings.Add(id, call + ": " + text);
    }

    // Tested against the exact bytes, not the page-rounded mapping, so the return fill beyond
    // PAGE's bytes counts as outside.
    bool InPage(uint64_t address) const { return address >= image.pageAddress && address < pageEnd; }

    bool Decode(uint64_t address, cs_insn *insn)
    {
        if (!InPage(address)) return false;
        const uint8_t *code = image.page.data() + (address - image.pageAddress);
        // Decoding is limited to the bytes left in PAGE, so no instruction is read past its end.
        size_t size = pageEnd - address;
        uint64_t at = address;
        return cs_disasm_iter(cs, &code, &size, &at, insn);
    }

    bool IsConditionalBranch(const cs_insn *insn) const
    {
        // Every jump but the unconditional JMP counts as conditional.
        return cs_insn_group(cs, insn, X86_GRP_JUMP) && insn->id != X86_INS_JMP;
    }

    static bool DirectTarget(const cs_insn *insn, uint64_t *target)
    {
        const cs_x86 &x = insn->detail->x86;
        // A single immediate operand is a direct target; a register or memory operand leaves the
        // target unknown.
        if (x.op_count == 1 && x.operands[0].type == X86_OP_IMM) {
            *target = static_cast<uint64_t>(x.operands[0].imm);
            return true;
        }
        return false;
    }

    // Every instruction reachable from the routines' entries, following
    // branches both ways; alignment padding between routines is reached by
    // none.
    void FindInstructions()
    {
        // One instruction buffer, reused by every decode below and freed at the end.
        cs_insn *insn = cs_malloc(cs);
        std::vector<uint64_t> work(image.routines, image.routines + RoutineCount);
        while (!work.empty()) {
            uint64_t address = work.back();
            work.pop_back();
            // Sweeps forward until it reaches an instruction already decoded, leaves PAGE or fails
            // to decode, so each instruction is decoded once.
            while (InPage(address) && !instructions.count(address) && Decode(address, insn)) {
                Instruction &i = instructions[address];
                i.size = insn->size;
                i.text = std::string(insn->mnemonic) + " " + insn->op_str;
                uint64_t next = address + insn->size;
                uint64_t target = 0;
                bool direct = DirectTarget(insn, &target);
                if (IsConditionalBranch(insn)) {
                    i.conditional = direct;
                    i.target = target;
                    // Both ways are followed: the target goes on the work list while the sweep
                    // goes on to the fall-through.
                    if (direct) work.push_back(target);
                } else if (insn->id == X86_INS_JMP) {
                    if (direct) work.push_back(target);
                    // Nothing follows an unconditional jump, so the sweep stops; an indirect one
                    // adds no target either.
                    break;
                } else if (cs_insn_group(cs, insn, X86_GRP_CALL)) {
                    // A call returns, so the sweep continues after it as well as from a direct
                    // target.
                    if (direct) work.push_back(target);
                } else if (cs_insn_group(cs, insn, X86_GRP_RET) || insn->id == X86_INS_UD2 ||
                           insn->id == X86_INS_INT3 || insn->id == X86_INS_HLT) {
                    // RET, UD2, INT3 and HLT end the straight line.
                    break;
                }
                address = next;
            }
        }
        cs_free(insn, 1);
    }

    BlockInfo Analyse(uint64_t address, uint32_t size)
    {
        BlockInfo block;
        block.size = size;
        // A block outside PAGE counts as one instruction and carries the code-outside-page
        // problem; its bytes are not decoded.
        if (!InPage(address)) {
            block.addresses.push_back(address);
            block.problems.emplace_back("code-outside-page", "executes " + Hex(address) + ", outside PAGE");
            return block;
        }
        cs_insn *insn = cs_malloc(cs);
        // Stops early where decoding fails, so the addresses may cover fewer than size bytes.
        for (uint64_t at = address; at < address + size && Decode(at, insn); at += insn->size) {
            block.addresses.push_back(at);
        }
        cs_free(insn, 1);
        return block;
    }

    void OnBlock(uint64_t address, uint32_t size)
    {
        if (edgeCounters) {
            // With 4 counters, a previous block at 0x3 and this one at 0x10 give (0x6 ^ 0x10) % 4
            // = 0x16 % 4 = 2.
            edgeCounters[((previousBlock << 1) ^ address) % edgeCounterCount]++;
            previousBlock = address;
        }
        if (pendingBranch) {
            // Both tests can hold when target and fall-through coincide, and then both directions
            // are marked.
            uint64_t fallThrough = pendingBranchAddress + pendingBranch->size;
            if (address == pendingBranch->target) taken.insert(pendingBranchAddress);
            if (address == fallThrough) notTaken.insert(pendingBranchAddress);
            pendingBranch = nullptr;
        }
        auto found = blocks.find(address);
        // The size test covers Unicorn reporting a block at a known start with another length.
        if (found == blocks.end() || found->second.size != size) {
            found = blocks.insert_or_assign(address, Analyse(address, size)).first;
        }
        const BlockInfo &block = found->second;
        // Reported on every execution, each text naming the current call.
        for (const auto &problem : block.problems) Report(problem.first, problem.second);
        instructionCount += block.addresses.size();
        // Only in-PAGE blocks count toward coverage and branch directions.
        if (!block.addresses.empty() && InPage(address)) {
            executed.insert(block.addresses.begin(), block.addresses.end());
            auto last = instructions.find(block.addresses.back());
            if (last != instructions.end() && last->second.conditional) {
                pendingBranch = &last->second;
                pendingBranchAddress = last->first;
            }
        }
        // Checked once per block, so the count can pass the limit by up to one block before the
        // call stops.
        if (instructionCount > InstructionLimit) {
            Report("runaway", "more than " + std::to_string(InstructionLimit) + " instructions");
            failed = true;
            uc_emu_stop(uc);
        }
    }

    std::string Describe(uint64_t address, uint32_t size)
    {
        std::ostringstream out;
        out << size << " bytes at " << Hex(address);
        // Offsets are given only for table-region addresses: a negative offset from the start
        // means below the block, zero or more from the end means past it.
        if (address >= TableAddress && address < TableAddress + TableRegionBytes) {
            int64_t offset = static_cast<int64_t>(address - blockStart);
            out << " (" << offset << " bytes from the block's start, " << static_cast<int64_t>(address - blockEnd)
                << " from its end)";
        }
        return out.str();
    }

    void OnMemory(bool write, uint64_t address, uint32_t size)
    {
        const char *kind = write ? "write of " : "read of ";
        uint64_t end = address + size;
        // Stack accesses are judged by where they fall against the caller's stack pointer, not
        // against the block.
        if (address >= StackAddress && end <= StackAddress + StackBytes) {
            // Inside the allowed stack: below callerSp within the budget, or in the argument bytes
            // above it.
            if (address >= stackLow && end <= stackHigh) {
                deepest = std::min(deepest, address);
            } else if (end <= callerSp) {
                deepest = std::min(deepest, address);
                Report("stack-budget", std::string(kind) + Describe(address, size) + ", " +
                                           std::to_string(callerSp - address) +
                                           " bytes below the caller's stack pointer, past the budget of " +
                                           std::to_string(stackBudget) + ", at " + Hex(Pc()));
            } else {
                // At or above callerSp and past the argument bytes: the caller's own frame.
                Report("outside-block", std::string(kind) + Describe(address, size) +
                                            " in the caller's frame, at " + Hex(Pc()));
            }
            return;
        }
        // Any other access must lie in the block; the pages mapped round the table region make a
        // stray access land here instead of faulting.
        if (address < blockStart || end > blockEnd) {
            Report("outside-block", std::string(kind) + Describe(address, size) + " outside the block given, at " +
                                        Hex(Pc()));
            return;
        }
        // Entry comparisons record nothing further.
        if (!onTable) return;
        uint64_t offset = address - blockStart;
        accesses.push_back({write, offset, size});
        bool lookup = routine == Routine::Find || routine == Routine::FindInsertPosition;
        // Only lookups' reads are limited, to the 8 header bytes plus Count entries of 12. A
        // 4-byte read at offset 44 with Count 3 ends at 48, past 44, and names slot (44 + 4 - 1 -
        // 8) / 12 = 3.
        if (lookup && !write && offset + size > 8 + countAtStart * sizeof(RANGE_ENTRY)) {
            Report("slot-past-count", std::string(kind) + "slot " + std::to_string((offset + size - 1 - 8) / 12) +
                                          " with Count " + std::to_string(countAtStart) + ", at " + Hex(Pc()));
        }
    }

    // Unicorn calls plain functions; user carries the Impl the constructor registered.
    static void HookBlock(uc_engine *, uint64_t address, uint32_t size, void *user)
    {
        static_cast<Impl *>(user)->OnBlock(address, size);
    }

    static void HookMemory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        // Only reads and writes are hooked, so type is one of the two.
        static_cast<Impl *>(user)->OnMemory(type == UC_MEM_WRITE, address, static_cast<uint32_t>(size));
    }

    // A fetch outside every mapping lands on a page of return instructions,
    // so that a call out of PAGE comes back and the rest of the routine is
    // audited too; the block hook reports it. Data accesses there stop the
    // call.
    static bool HookUnmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        Impl *self = static_cast<Impl *>(user);
        if (type == UC_MEM_FETCH_UNMAPPED) {
            std::vector<uint8_t> returns(PageSize, 0xC3);
            // Returning true tells Unicorn the fault is handled, and the fetch is retried on the
            // new page; the block hook then reports code-outside-page for it.
            return uc_mem_map(uc, AlignDown(address), PageSize, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
                   uc_mem_write(uc, AlignDown(address), returns.data(), returns.size()) == UC_ERR_OK;
        }
        // A data access to unmapped memory stops the call: returning false makes uc_emu_start
        // fail, and failed keeps Call from reporting it again.
        self->Report("outside-block", std::string(type == UC_MEM_WRITE_UNMAPPED ? "write of " : "read of ") +
                                          self->Describe(address, static_cast<uint32_t>(size)) +
                                          ", unmapped, at " + Hex(self->Pc()));
        self->failed = true;
        return false;
    }

    static bool HookInvalid(uc_engine *, void *user)
    {
        Impl *self = static_cast<Impl *>(user);
        self->Report("emulation-fault", "invalid instruction at " + Hex(self->Pc()));
        self->failed = true;
        return false;
    }

    // After a lookup: at most floor(log2 Count) + 1 entries probed; the
    // key of FindInsertPosition, its last entry, is read besides.
    void CheckLookupSteps()
    {
        // Count 0 and Counts above 0x80000000 are not checked.
        if (countAtStart == 0 || countAtStart > 0x80000000u) return;
        std::set<uint64_t> slots;
        for (const Access &a : accesses) {
            if (a.write || a.offset + a.size <= 8) continue;
            // Every slot an access overlaps is counted once, however many reads touch it; a read
            // of bytes 8 to 19 is slot 0.
            for (uint64_t s = (std::max<uint64_t>(a.offset, 8) - 8) / 12; s <= (a.offset + a.size - 1 - 8) / 12; s++) {
                // FindInsertPosition's key, slot Count - 1, is left out of the count.
                if (routine == Routine::Find || s != countAtStart - 1) slots.insert(s);
            }
        }
        // Count 1000 allows floor(log2 1000) + 1 = 10 slots; Count 1 allows 1.
        uint64_t bound = FloorLog2(countAtStart) + 1;
        if (slots.size() > bound) {
            Report("lookup-steps", std::to_string(slots.size()) + " entries read with Count " +
                                       std::to_string(countAtStart) + ", at most " + std::to_string(bound) + " allowed");
        }
    }

    // After an insertion of one entry at pos, last being the new Count - 1:
    // nothing written outside the header and slots pos to last; each slot
    // from last down to pos + 1 receives the entry below it, top down, and
    // each entry is read before its slot is overwritten and moved once.
    void CheckInsertSteps(uint64_t pos, uint64_t last, bool inserted)
    {
        // Words of slots 0 to last, three to a slot; none when nothing was inserted.
        const uint64_t words = inserted ? (last + 1) * 3 : 0;
        std::vector<int64_t> firstWrite(words, -1), movedAt(last + 1, -1);
        std::vector<int> writes(words, 0);
        std::vector<bool> readFirst(words, false);
        for (size_t t = 0; t < accesses.size(); t++) {
            const Access &a = accesses[t];
            if (a.offset + a.size <= 8) continue; // the header
            // Word indices counted from the first slot: an 8-byte write at offset 20 covers words
            // (20 - 8) / 4 = 3 and (20 + 8 - 1 - 8) / 4 = 4.
            uint64_t first = (std::max<uint64_t>(a.offset, 8) - 8) / 4, lastWord = (a.offset + a.size - 1 - 8) / 4;
            for (uint64_t w = first; w <= lastWord; w++) {
                uint64_t slot = w / 3;
                if (!a.write) {
                    // A word counts as read first only when it is read before any write to it.
                    if (w < words && firstWrite[w] < 0) readFirst[w] = true;
                    continue;
                }
                // A slot write outside pos to last, or any write after a refused insertion, is a
                // move-order finding; checking stops at the first.
                if (!inserted || slot < pos || slot > last) {
                    Report("move-order", "writes slot " + std::to_string(slot) +
                                             (inserted ? ", outside " + std::to_string(pos) + " to " +
                                                             std::to_string(last)
                                                       : " though nothing was added"));
                    return;
                }
                // The move's writes: the second to the appended slot, the
                // first to any other.
                if (movedAt[slot] < 0 && (slot != last || writes[w] == 1)) movedAt[slot] = static_cast<int64_t>(t);
                if (firstWrite[w] < 0) firstWrite[w] = static_cast<int64_t>(t);
                writes[w]++;
            }
        }
        // Inserting at the end moves nothing, so only the bounds above apply.
        if (!inserted || pos == last) return;
        for (uint64_t k = pos; k <= last; k++) {
            for (uint64_t w = k * 3; w < k * 3 + 3; w++) {
                // Each slot below last must have been read, saving its entry, before its first
                // write.
                if (k < last && !readFirst[w]) {
                    Report("move-order", "slot " + std::to_string(k) + " overwritten before its entry was read (pos " +
                                             std::to_string(pos) + ", last " + std::to_string(last) + ")");
                    return;
                }
                // Slots pos to last - 1 are written once each and last twice, the move's write
                // being its second.
                if (writes[w] != (k == last ? 2 : 1)) {
                    Report("move-order", "slot " + std::to_string(k) + " written " + std::to_string(writes[w]) +
                                             " times (pos " + std::to_string(pos) + ", last " + std::to_string(last) +
                                             ")");
                    return;
                }
            }
            // Top down means slot k + 1 receives its entry at an earlier access than slot k: with
            // pos 0 and last 2, slot 2 is filled before slot 1, and slot 1 before slot 0.
            if (k < last && movedAt[k] <= movedAt[k + 1]) {
                Report("move-order", "slot " + std::to_string(k) + " filled before slot " + std::to_string(k + 1) +
                                         ": not top down (pos " + std::to_string(pos) + ", last " +
                                         std::to_string(last) + ")");
                return;
            }
        }
    }
};

Emulator::Emulator(const ImageFiles &image, uint32_t stackBudget, Findings &findings)
    : impl_(new Impl(image, stackBudget, findings))
{
    Impl &m = *impl_;
    // PAGE is mapped in whole pages, from the page holding its first byte to the end of the page
    // holding its last.
    uint64_t pageStart = AlignDown(image.pageAddress), pageEnd = AlignUp(m.pageEnd);
    auto overlaps = [&](uint64_t start, uint64_t bytes) { return pageStart < start + bytes && start < pageEnd; };
    // The table region with its flanking pages, the stack and the return page sit at fixed
    // addresses, so a PAGE over any of them is refused.
    if (overlaps(TableAddress - PageSize, TableRegionBytes + 2 * PageSize) || overlaps(StackAddress, StackBytes) ||
        overlaps(ReturnAddress, PageSize)) {
        throw std::runtime_error(image.name + ": PAGE at " + Hex(image.pageAddress) +
                                 " overlaps the emulator's table or stack");
    }
    Check(uc_open(UC_ARCH_X86, m.wide ? UC_MODE_64 : UC_MODE_32, &m.uc), "uc_open");
    if (cs_open(CS_ARCH_X86, m.wide ? CS_MODE_64 : CS_MODE_32, &m.cs) != CS_ERR_OK) {
        throw std::runtime_error("cs_open failed");
    }
    // Operand details are needed by DirectTarget and cs_insn_group.
    cs_option(m.cs, CS_OPT_DETAIL, CS_OPT_ON);
    Check(uc_mem_map(m.uc, pageStart, pageEnd - pageStart, UC_PROT_READ | UC_PROT_EXEC), "mapping PAGE");
    // The rest of PAGE's pages returns at once, like a page outside every
    // mapping (HookUnmapped).
    std::vector<uint8_t> returns(pageEnd - pageStart, 0xC3);
    // The fill goes first and PAGE's bytes over it, so only bytes outside PAGE keep the fill.
    Check(uc_mem_write(m.uc, pageStart, returns.data(), returns.size()), "filling PAGE's pages");
    Check(uc_mem_write(m.uc, image.pageAddress, image.page.data(), image.page.size()), "writing PAGE");
    // The table region is this program's memory, so that the tables the
    // tests lay out are the very bytes the routines read; a page on either
    // side catches a stray access as an access, not a fault.
    tableMemory_ = static_cast<uint8_t *>(std::aligned_alloc(PageSize, TableRegionBytes));
    if (!tableMemory_) throw std::runtime_error("no memory for the table region");
    // Zeroed, so that storage the tests have not written reads as 0.
    std::memset(tableMemory_, 0, TableRegionBytes);
    Check(uc_mem_map_ptr(m.uc, TableAddress, TableRegionBytes, UC_PROT_READ | UC_PROT_WRITE, tableMemory_),
          "mapping the table region");
    Check(uc_mem_map(m.uc, TableAddress - PageSize, PageSize, UC_PROT_READ | UC_PROT_WRITE), "mapping below the tables");
    Check(uc_mem_map(m.uc, TableAddress + TableRegionBytes, PageSize, UC_PROT_READ | UC_PROT_WRITE),
          "mapping above the tables");
    Check(uc_mem_map(m.uc, StackAddress, StackBytes, UC_PROT_READ | UC_PROT_WRITE), "mapping the stack");
    Check(uc_mem_map(m.uc, ReturnAddress, PageSize, UC_PROT_READ | UC_PROT_EXEC), "mapping the return page");
    uc_hook hook;
    // A begin of 1 above an end of 0 makes each hook cover the whole address space; the handle is
    // reused since no hook is removed.
    Check(uc_hook_add(m.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Impl::HookBlock), &m, 1, 0), "block hook");
    Check(uc_hook_add(m.uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Impl::HookMemory),
                      &m, 1, 0),
          "memory hook");
    Check(uc_hook_add(m.uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Impl::HookUnmapped), &m, 1, 0),
          "unmapped hook");
    Check(uc_hook_add(m.uc, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&Impl::HookInvalid), &m, 1, 0),
          "invalid instruction hook");
    // Runs once, after mapping, so coverage measures every call against the same instruction set.
    m.FindInstructions();
}

Emulator::~Emulator()
{
    if (impl_->uc) uc_close(impl_->uc);
    if (impl_->cs) cs_close(&impl_->cs);
    std::free(tableMemory_);
}

void Emulator::CountEdges(uint8_t *counters, size_t size)
{
    // A size of 0 turns counting off, whatever counters points to.
    impl_->edgeCounters = size ? counters : nullptr;
    impl_->edgeCounterCount = size;
}

void Emulator::Write(uint64_t address, const void *data, size_t size)
{
    Check(uc_mem_write(impl_->uc, address, data, size), "writing emulated memory");
}

void Emulator::Read(uint64_t address, void *data, size_t size)
{
    Check(uc_mem_read(impl_->uc, address, data, size), "reading emulated memory");
}

uint32_t Emulator::CallOnTable(Routine routine, uint64_t address, uint64_t blockBytes, uint32_t a, uint32_t b)
{
    Impl &m = *impl_;
    RANGE_TABLE header{};
    // The header is read before the call, for Count and for the call's text.
    Read(address, &header, sizeof header);
    m.onTable = true;
    m.blockStart = address;
    // The routine may touch only the header and the slots blockBytes covers.
    m.blockEnd = address + blockBytes;
    m.countAtStart = header.Count;
    std::ostringstream call;
    if (routine == Routine::Initialize) {
        call << RoutineName(routine) << "(" << a;
    } else {
        call << RoutineName(routine) << "(Capacity " << header.Capacity << ", Count " << header.Count;
    }
    if (routine == Routine::Append || routine == Routine::Insert) call << "; " << a << ", " << b;
    if (routine == Routine::Find) call << "; " << a;
    call << ")";
    m.call = call.str();
    // The table pointer comes first; Initialize and Find add one value, Append and Insert two,
    // FindInsertPosition none.
    std::vector<uint64_t> arguments = {address};
    if (routine == Routine::Initialize || routine == Routine::Find) arguments.push_back(a);
    if (routine == Routine::Append || routine == Routine::Insert) arguments.insert(arguments.end(), {a, b});
    uint32_t result = Call(routine, arguments);
    // A failed call skips the access checks, since its accesses stop short.
    if (m.failed) return result;
    if (routine == Routine::Find || routine == Routine::FindInsertPosition) m.CheckLookupSteps();
    if (routine == Routine::Insert) {
        RANGE_TABLE after{};
        Read(address, &after, sizeof after);
        // Count grew by exactly one when Insert stored the entry; the result is then its position
        // and after.Count - 1 the last slot.
        bool inserted = after.Count == header.Count + 1;
        m.CheckInsertSteps(inserted ? result : 0, inserted ? after.Count - 1 : 0, inserted);
    }
    return result;
}

uint32_t Emulator::CallOnEntries(Routine routine, uint64_t a, uint64_t b)
{
    Impl &m = *impl_;
    m.onTable = false;
    // For Compare, the block spans from the lower entry to the end of the higher one; for
    // CompareValue, b is a value and entry a alone is the block.
    m.blockStart = std::min(a, routine == Routine::Compare ? b : a);
    m.blockEnd = std::max(a, routine == Routine::Compare ? b : a) + sizeof(RANGE_ENTRY);
    m.call = std::string(RoutineName(routine)) + "(" + Hex(a) + ", " + Hex(b) + ")";
    return Call(routine, {a, b});
}

uint32_t Emulator::Call(Routine routine, const std::vector<uint64_t> &arguments)
{
    Impl &m = *impl_;
    uc_engine *uc = m.uc;
    m.routine = routine;
    // Per-call state is reset here, so each call starts afresh whichever of CallOnTable and
    // CallOnEntries set the block.
    m.accesses.clear();
    m.instructionCount = 0;
    m.failed = false;
    m.pendingBranch = nullptr;
    // Counts every call, failed ones included; the test splits its phases by this count.
    calls_++;

    // Values a convention says the callee must keep, and garbage where it
    // promises nothing, such as the upper half of a 32-bit argument.
    const uint64_t garbage = 0xBAD0BAD0BAD0BAD0u;
    std::vector<std::pair<int, uint64_t>> kept;
    // 256 bytes below the stack's top, rounded down to 16: 0x50010000 - 0x100 = 0x5000FF00.
    uint64_t callerSp = (StackAddress + StackBytes - 0x100) & ~uint64_t{0xF};
    uint64_t entrySp;
    uint64_t argumentBytes;
    auto value = [&](size_t i) {
        // A pointer in full; a 32-bit value with garbage above it.
        bool pointer = i == 0 || (i == 1 && routine == Routine::Compare);
        return pointer ? arguments[i] : (garbage & ~uint64_t{0xFFFFFFFF}) | (arguments[i] & 0xFFFFFFFF);
    };
    if (m.image.convention == Convention::Cdecl) {
        for (size_t i = 0; i < arguments.size(); i++) {
            uint32_t v = static_cast<uint32_t>(arguments[i]);
            // Each argument is a 4-byte word at callerSp + 4 i, with the return address just below
            // at callerSp - 4; the cdecl caller removes the arguments, so after the return ESP
            // must equal callerSp.
            Write(callerSp + 4 * i, &v, 4);
        }
        argumentBytes = 4 * arguments.size();
        entrySp = callerSp - 4;
        uint32_t ret = static_cast<uint32_t>(ReturnAddress);
        Write(entrySp, &ret, 4);
        kept = {{UC_X86_REG_EBX, 0x0B0B0B0B}, {UC_X86_REG_ESI, 0x05105105}, {UC_X86_REG_EDI, 0x0D10D10D},
                {UC_X86_REG_EBP, 0x0BE0BE0B}};
        // The scratch registers get garbage, so a routine reading one before writing it gets no
        // useful value.
        for (int reg : {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX}) {
            uint32_t g = static_cast<uint32_t>(garbage);
            uc_reg_write(uc, reg, &g);
        }
    } else {
        static const int microsoft[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8};
        static const int systemV[] = {UC_X86_REG_RDI, UC_X86_REG_RSI, UC_X86_REG_RDX};
        bool ms = m.image.convention == Convention::MicrosoftX64;
        // Every register the two conventions use for arguments or scratch gets garbage before the
        // arguments are written.
        for (int reg : {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9,
                        UC_X86_REG_R10, UC_X86_REG_R11}) {
            uc_reg_write(uc, reg, &garbage);
        }
        for (size_t i = 0; i < arguments.size(); i++) {
            uint64_t v = value(i);
            uc_reg_write(uc, ms ? microsoft[i] : systemV[i], &v);
        }
        // The Microsoft convention gives the callee 32 bytes of home space
        // above its return address.
        argumentBytes = ms ? 32 : 0;
        // The 32 bytes above the return address are filled for both x64 conventions, but only the
        // Microsoft one counts them as the routine's.
        std::vector<uint8_t> home(32, 0xCC);
        Write(callerSp, home.data(), home.size());
        entrySp = callerSp - 8;
        uint64_t ret = ReturnAddress;
        Write(entrySp, &ret, 8);
        // Callee-saved under both x64 conventions; Microsoft adds RSI and RDI, in which System V
        // passes arguments.
        kept = {{UC_X86_REG_RBX, 0x0B0B0B0B0B0B0B0B}, {UC_X86_REG_RBP, 0x0BE0BE0BE0BE0BE0},
                {UC_X86_REG_R12, 0x1212121212121212}, {UC_X86_REG_R13, 0x1313131313131313},
                {UC_X86_REG_R14, 0x1414141414141414}, {UC_X86_REG_R15, 0x1515151515151515}};
        if (ms) {
            kept.push_back({UC_X86_REG_RSI, 0x05105105105105105});
            kept.push_back({UC_X86_REG_RDI, 0x0D10D10D10D10D10D});
        }
    }
    for (auto &k : kept) uc_reg_write(uc, k.first, &k.second);
    uc_reg_write(uc, m.wide ? UC_X86_REG_RSP : UC_X86_REG_ESP, &entrySp);
    // The System V red zone, 128 bytes below the stack pointer, is the
    // callee's own; the budget counts it like any other stack.
    m.callerSp = callerSp;
    m.stackLow = callerSp - m.stackBudget;
    // The argumentBytes above callerSp count as the routine's: the cdecl arguments, or the
    // Microsoft home space.
    m.stackHigh = callerSp + argumentBytes;
    m.deepest = callerSp;

    uint64_t entry = m.image.routines[static_cast<int>(routine)];
    // Runs from the entry until the return page's address is reached, with no timeout or
    // instruction count of Unicorn's own; InstructionLimit is enforced by the block hook.
    uc_err err = uc_emu_start(uc, entry, ReturnAddress, 0, 0);
    lastInstructions_ = m.instructionCount;
    // Keeps the deepest stack use over all calls.
    deepestStack_ = std::max(deepestStack_, callerSp - m.deepest);
    if (err != UC_ERR_OK) {
        // A hook that stopped the call has already reported; only other errors are reported here.
        if (!m.failed) m.Report("emulation-fault", std::string(uc_strerror(err)) + " at " + Hex(m.Pc()));
        m.failed = true;
        return 0;
    }
    if (m.failed) return 0;
    // Ending anywhere but the return address counts as an emulation fault.
    if (m.Pc() != ReturnAddress) {
        m.Report("emulation-fault", "stopped at " + Hex(m.Pc()) + " before returning");
        m.failed = true;
        return 0;
    }
    uint64_t sp = 0;
    uc_reg_read(uc, m.wide ? UC_X86_REG_RSP : UC_X86_REG_ESP, &sp);
    if (sp != callerSp) {
        m.Report("not-restored", "returns with the stack pointer at " + Hex(sp) + ", not " + Hex(callerSp));
    }
    for (auto &k : kept) {
        uint64_t v = 0;
        uc_reg_read(uc, k.first, &v);
        // 32-bit registers are compared in their low halves, as their kept values were written.
        if (!m.wide) v &= 0xFFFFFFFF;
        if (v != k.second) {
            m.Report("not-restored", "returns with a register the convention keeps changed, from " +
                                         Hex(k.second) + " to " + Hex(v));
        }
    }
    uint64_t result = 0;
    uc_reg_read(uc, m.wide ? UC_X86_REG_RAX : UC_X86_REG_EAX, &result);
    // Only the low 32 bits are the result; callers cast to signed where the routine returns
    // int32_t.
    return static_cast<uint32_t>(result);
}

std::string Emulator::ReportCoverage()
{
    Impl &m = *impl_;
    size_t reached = 0, directions = 0, branches = 0;
    for (const auto &i : m.instructions) {
        if (m.executed.count(i.first)) {
            reached++;
        } else {
            // Each unexecuted instruction is its own coverage finding, of which Findings keeps the
            // first texts.
            m.findings.Add("coverage", "never executed: " + Hex(i.first) + " " + i.second.text);
        }
        if (!i.second.conditional) continue;
        branches++;
        // Both directions of each direct conditional branch are checked: taken and fallen through.
        for (bool way : {true, false}) {
            if ((way ? m.taken : m.notTaken).count(i.first)) {
                directions++;
            } else {
                m.findings.Add("coverage", std::string(way ? "never taken: " : "never fallen through: ") +
                                               Hex(i.first) + " " + i.second.text);
            }
        }
    }
    std::ostringstream out;
    out << reached << " of " << m.instructions.size() << " instructions, " << directions << " of " << 2 * branches
        << " branch directions";
    return out.str();
}

uint32_t *EmulatedRoutines::TableWords(size_t words)
{
    // Every table starts at the region's start; a table of more words than the region holds is
    // refused.
    if (words * sizeof(uint32_t) > TableRegionBytes) {
        throw std::runtime_error("a table of " + std::to_string(words) + " words does not fit the table region");
    }
    return reinterpret_cast<uint32_t *>(emulator_.TableMemory());
}

// The emulated address of bytes the tests hold in the table region.
uint64_t EmulatedRoutines::Address(const void *p, uint64_t bytes) const
{
    auto *at = static_cast<const uint8_t *>(p);
    const uint8_t *region = emulator_.TableMemory();
    // A pointer outside the region, or bytes running past its end, are refused, since only the
    // region is shared with the emulator.
    if (at < region || at + bytes > region + TableRegionBytes) {
        throw std::runtime_error("a table or entry outside the storage TableWords gave");
    }
    return TableAddress + static_cast<uint64_t>(at - region);
}

uint32_t EmulatedRoutines::OnTable(Routine routine, const RANGE_TABLE *table, uint32_t capacity, uint32_t a,
                                   uint32_t b)
{
    // The block is the header plus capacity slots, computed in 64 bits.
    return emulator_.CallOnTable(routine, Address(table, sizeof *table), RANGE_TABLE_SIZE(uint64_t{capacity}), a, b);
}

std::string EmulatedRoutines::TakeFindings()
{
    // The window is taken, and so reset, even when its text is not returned.
    std::string recent = findings_.TakeRecent();
    return reportFindings_ ? recent : std::string();
}

void EmulatedRoutines::Initialize(RANGE_TABLE *table, uint32_t capacity)
{
    // capacity serves both as the block size and as the argument.
    OnTable(Routine::Initialize, table, capacity, capacity, 0);
}

int32_t EmulatedRoutines::Append(RANGE_TABLE *table, uint32_t start, uint32_t length)
{
    // Capacity is read from the table before the call, so the block is the table's own extent.
    return static_cast<int32_t>(OnTable(Routine::Append, table, table->Capacity, start, length));
}

int32_t EmulatedRoutines::Insert(RANGE_TABLE *table, uint32_t start, uint32_t length)
{
    return static_cast<int32_t>(OnTable(Routine::Insert, table, table->Capacity, start, length));
}

int32_t EmulatedRoutines::Find(const RANGE_TABLE *table, uint32_t value)
{
    return static_cast<int32_t>(OnTable(Routine::Find, table, table->Capacity, value, 0));
}

uint32_t EmulatedRoutines::FindInsertPosition(const RANGE_TABLE *table)
{
    return OnTable(Routine::FindInsertPosition, table, table->Capacity, 0, 0);
}

int32_t EmulatedRoutines::Compare(const RANGE_ENTRY *a, const RANGE_ENTRY *b)
{
    return static_cast<int32_t>(
        emulator_.CallOnEntries(Routine::Compare, Address(a, sizeof *a), Address(b, sizeof *b)));
}

int32_t EmulatedRoutines::CompareValue(const RANGE_ENTRY *entry, uint32_t value)
{
    return static_cast<int32_t>(emulator_.CallOnEntries(Routine::CompareValue, Address(entry, sizeof *entry), value));
}
