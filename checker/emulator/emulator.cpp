/*
 * Runs one routine call at a time on a Unicorn x86 CPU that the constructor sets up once: PAGE at
 * its link address, a table region that is this program's own memory with a mapped page on each
 * side, a stack, and a page whose address serves as the return address. Call describes the call,
 * lays out the frame with Enter, opens the audit and the call's coverage, then runs from the
 * routine's entry until the return address. Three hooks pass every block run to the fuzzer feed,
 * coverage and audits, and every data access to the audits, and they handle accesses outside every
 * mapping. After the run, Call checks the stack pointer and the kept registers, then closes the
 * audit with the result and the table's Count.
 */
#include "emulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <unicorn/unicorn.h>

#include "range_table.h"

namespace {

// The masks round correctly only for a power-of-two PageSize: with 0x1000, 0x1234 rounds down to
// 0x1000 and up to 0x2000.
uint64_t AlignDown(uint64_t v) { return v & ~(PageSize - 1); }
uint64_t AlignUp(uint64_t v) { return (v + PageSize - 1) & ~(PageSize - 1); }

// Any Unicorn error while setting up or touching memory throws, naming the step; main catches it
// and exits with status 2.
void Check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

} // namespace

Emulator::Emulator(const ImageFiles &image, uint32_t stackBudget, Findings &findings, uint64_t instructionLimit)
    : image_(image), findings_(findings), wide_(IsWide(image.convention)),
      space_(PlaceClearOf({{image.pageAddress, image.pageAddress + image.page.size()},
                           {image.imageStart, image.imageEnd}})),
      coverage_(image), audits_(findings, space_, stackBudget, instructionLimit,
                                [this] { return Register(wide_ ? UC_X86_REG_RIP : UC_X86_REG_EIP); })
{
    // Unicorn maps whole pages only, so PAGE's range is widened to page bounds: with a 0x1000
    // page, 0x30 bytes at 0x1010 map 0x1000 to 0x2000.
    uint64_t pageStart = AlignDown(image.pageAddress), pageEnd = AlignUp(image.pageAddress + image.page.size());
    // The table region is this program's memory, so that the tables the
    // tests lay out are the very bytes the routines read; a page on either
    // side catches a stray access as an access, not a fault.
    tableMemory_.reset(static_cast<uint8_t *>(std::aligned_alloc(PageSize, TableRegionBytes)));
    if (!tableMemory_) throw std::runtime_error("no memory for the table region");
    // Zeroed, so bytes that no test has written read as zero rather than as leftover allocation
    // contents.
    std::memset(tableMemory_.get(), 0, TableRegionBytes);
    Check(uc_open(UC_ARCH_X86, wide_ ? UC_MODE_64 : UC_MODE_32, &uc_), "uc_open");
    Check(uc_mem_map(uc_, pageStart, pageEnd - pageStart, UC_PROT_READ | UC_PROT_EXEC), "mapping PAGE");
    // The rest of PAGE's pages returns at once, like a page outside every
    // mapping (HookUnmapped).
    std::vector<uint8_t> returns(pageEnd - pageStart, 0xC3);
    // The return bytes go in first and PAGE is written over them; in the reverse order they would
    // overwrite PAGE's code.
    Check(uc_mem_write(uc_, pageStart, returns.data(), returns.size()), "filling PAGE's pages");
    Check(uc_mem_write(uc_, image.pageAddress, image.page.data(), image.page.size()), "writing PAGE");
    // Unicorn reads and writes tableMemory_ in place. The destructor closes uc_ in its body,
    // before tableMemory_ is freed as a member, so the mapping never outlives its memory.
    Check(uc_mem_map_ptr(uc_, space_.table, TableRegionBytes, UC_PROT_READ | UC_PROT_WRITE, tableMemory_.get()),
          "mapping the table region");
    // Because the guard pages are mapped, a stray access there reaches HookMemory and the audits
    // instead of HookUnmapped.
    Check(uc_mem_map(uc_, space_.table - PageSize, PageSize, UC_PROT_READ | UC_PROT_WRITE), "mapping below the tables");
    Check(uc_mem_map(uc_, space_.table + TableRegionBytes, PageSize, UC_PROT_READ | UC_PROT_WRITE),
          "mapping above the tables");
    Check(uc_mem_map(uc_, space_.stack, StackBytes, UC_PROT_READ | UC_PROT_WRITE), "mapping the stack");
    Check(uc_mem_map(uc_, space_.returnAddress, PageSize, UC_PROT_READ | UC_PROT_EXEC), "mapping the return page");
    uc_hook hook;
    // A begin above the end (1, 0) makes each hook cover every address; the handles are not kept,
    // because the hooks last until uc_close.
    Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&HookBlock), this, 1, 0), "block hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&HookMemory), this,
                      1, 0),
          "memory hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&HookUnmapped), this, 1, 0),
          "unmapped hook");
}

Emulator::~Emulator()
{
    if (uc_) uc_close(uc_);
}

void Emulator::Write(uint64_t address, const void *data, size_t size)
{
    Check(uc_mem_write(uc_, address, data, size), "writing emulated memory");
}

void Emulator::Read(uint64_t address, void *data, size_t size)
{
    Check(uc_mem_read(uc_, address, data, size), "reading emulated memory");
}

uint64_t Emulator::Register(int reg)
{
    uint64_t v = 0;
    uc_reg_read(uc_, reg, &v);
    // In 32-bit mode only the low half counts, so it is masked off; that keeps comparisons with
    // 32-bit values such as the return address exact.
    return wide_ ? v : v & 0xFFFFFFFF;
}

void Emulator::HookBlock(uc_struct *uc, uint64_t address, uint32_t size, void *user)
{
    auto *self = static_cast<Emulator *>(user);
    self->feed_.OnBlock(address);
    self->coverage_.OnBlock(address, size);
    // A false from the audits stops the CPU without an error code; Call deals with it once
    // uc_emu_start returns.
    if (!self->audits_.OnBlock(self->coverage_.InPage(address), address, self->coverage_.CallInstructions())) {
        uc_emu_stop(uc);
    }
}

void Emulator::HookMemory(uc_struct *, int type, uint64_t address, int size, int64_t, void *user)
{
    static_cast<Emulator *>(user)->audits_.OnMemory(type == UC_MEM_WRITE, address, static_cast<uint32_t>(size));
}

// A fetch outside every mapping lands on a page of return instructions, so
// that a call out of PAGE comes back and the rest of the routine is audited
// too; the block audit reports it. Data accesses there stop the call.
bool Emulator::HookUnmapped(uc_struct *uc, int type, uint64_t address, int size, int64_t, void *user)
{
    auto *self = static_cast<Emulator *>(user);
    // Returning true after mapping tells Unicorn the fault is handled, and the fetch is retried on
    // a return instruction; if mapping or writing fails, false stops the CPU with the fetch error.
    if (type == UC_MEM_FETCH_UNMAPPED) {
        std::vector<uint8_t> returns(PageSize, 0xC3);
        return uc_mem_map(uc, AlignDown(address), PageSize, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
               uc_mem_write(uc, AlignDown(address), returns.data(), returns.size()) == UC_ERR_OK;
    }
    // Returning false stops the CPU with an unmapped-access error, which uc_emu_start passes back
    // to Call.
    self->audits_.OnUnmapped(type == UC_MEM_WRITE_UNMAPPED, address, static_cast<uint32_t>(size));
    return false;
}

// The call as text for the findings, and the block it may touch: a table's
// header and slots, with the Count it holds; or the entries given.
std::string Emulator::Describe(Routine routine, const std::vector<uint64_t> &arguments, uint64_t &blockStart,
                               uint64_t &blockEnd, uint64_t &count)
{
    const RoutineShape &shape = ShapeOf(routine);
    std::ostringstream call;
    call << shape.name << "(";
    std::string separator;
    // The entry span starts inverted, so the first Entry argument sets both ends: entries at
    // 0x1000 and 0x1020 give 0x1000 up to 0x1020 plus one entry's size. Call replaces the span for
    // table calls.
    blockStart = UINT64_MAX;
    blockEnd = 0;
    for (size_t i = 0; i < shape.arguments.size(); i++) {
        switch (shape.arguments[i]) {
        case Argument::Table: {
            RANGE_TABLE header{};
            Read(arguments[i], &header, sizeof header);
            // count is written only when there is a table argument; otherwise it keeps the
            // caller's value.
            count = header.Count;
            call << "Capacity " << header.Capacity << ", Count " << header.Count;
            separator = "; ";
            break;
        }
        case Argument::Entry:
            blockStart = std::min(blockStart, arguments[i]);
            blockEnd = std::max(blockEnd, arguments[i] + sizeof(RANGE_ENTRY));
            call << separator << Hex(arguments[i]);
            separator = ", ";
            break;
        case Argument::Value:
            call << separator << arguments[i];
            separator = ", ";
            break;
        }
    }
    call << ")";
    return call.str();
}

Emulator::Frame Emulator::Enter(Routine routine, const std::vector<uint64_t> &arguments)
{
    const RoutineShape &shape = ShapeOf(routine);
    // Values a convention says the callee must keep, and garbage where it
    // promises nothing, such as the upper half of a 32-bit argument.
    const uint64_t garbage = 0xBAD0BAD0BAD0BAD0u;
    Frame frame;
    // The caller's stack pointer sits 0x100 below the stack's top, rounded down to 16 bytes, which
    // leaves room above it for arguments and home space.
    frame.callerSp = (space_.stack + StackBytes - 0x100) & ~uint64_t{0xF};
    uint64_t entrySp;
    if (!wide_) {
        // 32-bit arguments go on the stack with the first one lowest, each cut to four bytes;
        // entrySp then points at the return address, as it would right after a call instruction.
        for (size_t i = 0; i < arguments.size(); i++) {
            uint32_t v = static_cast<uint32_t>(arguments[i]);
            Write(frame.callerSp + 4 * i, &v, 4);
        }
        frame.argumentBytes = 4 * arguments.size();
        entrySp = frame.callerSp - 4;
        uint32_t ret = static_cast<uint32_t>(space_.returnAddress);
        Write(entrySp, &ret, 4);
        // Each register the 32-bit conventions keep gets its own marker value, so Call can tell
        // which one came back changed.
        frame.kept = {{UC_X86_REG_EBX, 0x0B0B0B0B}, {UC_X86_REG_ESI, 0x05105105}, {UC_X86_REG_EDI, 0x0D10D10D},
                      {UC_X86_REG_EBP, 0x0BE0BE0B}};
        for (int reg : {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX}) {
            uint32_t g = static_cast<uint32_t>(garbage);
            uc_reg_write(uc_, reg, &g);
        }
    } else {
        static const int microsoft[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8};
        static const int systemV[] = {UC_X86_REG_RDI, UC_X86_REG_RSI, UC_X86_REG_RDX};
        bool ms = image_.convention == Convention::MicrosoftX64;
        // Every scratch register starts as garbage; then the argument registers are overwritten in
        // the Microsoft or System V order.
        for (int reg : {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9,
                        UC_X86_REG_R10, UC_X86_REG_R11}) {
            uc_reg_write(uc_, reg, &garbage);
        }
        for (size_t i = 0; i < arguments.size(); i++) {
            // A pointer in full; a 32-bit value with garbage above it.
            uint64_t v = shape.arguments[i] != Argument::Value
                             ? arguments[i]
                             : (garbage & ~uint64_t{0xFFFFFFFF}) | (arguments[i] & 0xFFFFFFFF);
            uc_reg_write(uc_, ms ? microsoft[i] : systemV[i], &v);
        }
        // The Microsoft convention gives the callee 32 bytes of home space
        // above its return address.
        frame.argumentBytes = ms ? 32 : 0;
        // The 32 bytes are filled for System V too, where argumentBytes stays 0, so there they
        // fall outside the call's own bytes.
        std::vector<uint8_t> home(32, 0xCC);
        Write(frame.callerSp, home.data(), home.size());
        entrySp = frame.callerSp - 8;
        uint64_t ret = space_.returnAddress;
        Write(entrySp, &ret, 8);
        frame.kept = {{UC_X86_REG_RBX, 0x0B0B0B0B0B0B0B0B}, {UC_X86_REG_RBP, 0x0BE0BE0BE0BE0BE0},
                      {UC_X86_REG_R12, 0x1212121212121212}, {UC_X86_REG_R13, 0x1313131313131313},
                      {UC_X86_REG_R14, 0x1414141414141414}, {UC_X86_REG_R15, 0x1515151515151515}};
        // Microsoft x64 also keeps RSI and RDI, which System V lets the callee change.
        if (ms) {
            frame.kept.push_back({UC_X86_REG_RSI, 0x05105105105105105});
            frame.kept.push_back({UC_X86_REG_RDI, 0x0D10D10D10D10D10D});
        }
    }
    for (auto &k : frame.kept) uc_reg_write(uc_, k.first, &k.second);
    // The stack pointer is set last, to the return address's slot, so the routine starts as if it
    // had just been called.
    uc_reg_write(uc_, wide_ ? UC_X86_REG_RSP : UC_X86_REG_ESP, &entrySp);
    return frame;
}

uint32_t Emulator::Call(Routine routine, const std::vector<uint64_t> &arguments, uint64_t tableBlockBytes)
{
    const RoutineShape &shape = ShapeOf(routine);
    // A wrong argument count is the caller's own error, so it is thrown rather than audited.
    if (arguments.size() != shape.arguments.size()) {
        throw std::logic_error(std::string(shape.name) + " takes " + std::to_string(shape.arguments.size()) +
                               " arguments");
    }
    calls_++;
    uint64_t blockStart = 0, blockEnd = 0, count = 0;
    std::string call = Describe(routine, arguments, blockStart, blockEnd, count);
    bool onTable = shape.arguments[0] == Argument::Table;
    // For a table call, the block is the header and slots, tableBlockBytes long from the table's
    // address, in place of the span Describe built.
    if (onTable) {
        blockStart = arguments[0];
        blockEnd = arguments[0] + tableBlockBytes;
    }
    Frame frame = Enter(routine, arguments);
    // Begin needs the caller's stack pointer and argument bytes from Enter to bound the frame the
    // routine may touch.
    audits_.Begin(routine, call, onTable, blockStart, blockEnd, count, frame.callerSp, frame.argumentBytes);
    coverage_.StartCall();

    const int pc = wide_ ? UC_X86_REG_RIP : UC_X86_REG_EIP;
    // An invalid instruction, an exception such as int3's, or an access
    // outside every mapping (reported already) stops the CPU with an error
    // that names which; hlt stops it without one.
    uc_err err = uc_emu_start(uc_, image_.routines[static_cast<int>(routine)], space_.returnAddress, 0, 0);
    if (err != UC_ERR_OK) {
        audits_.Fail(Finding::EmulationFault, uc_strerror(err), Register(pc));
        return 0;
    }
    // A hook's uc_emu_stop ends the run without an error, so the audits' own failure is checked
    // before the program counter, which would otherwise also be reported as a stop before
    // returning.
    if (audits_.Failed()) return 0;
    if (Register(pc) != space_.returnAddress) {
        audits_.Fail(Finding::EmulationFault, "stopped before returning", Register(pc));
        return 0;
    }
    // A stdcall routine pops its own arguments.
    uint64_t sp = Register(wide_ ? UC_X86_REG_RSP : UC_X86_REG_ESP);
    // The return pops the return address and leaves callerSp; a stdcall routine also pops its
    // arguments, so three 32-bit arguments give callerSp + 12.
    uint64_t expectedSp = frame.callerSp + (image_.convention == Convention::Stdcall ? frame.argumentBytes : 0);
    if (sp != expectedSp) {
        audits_.Report(Finding::NotRestored,
                       "returns with the stack pointer at " + Hex(sp) + ", not " + Hex(expectedSp));
    }
    for (auto &k : frame.kept) {
        uint64_t v = Register(k.first);
        if (v != k.second) {
            audits_.Report(Finding::NotRestored, "returns with a register the convention keeps changed, from " +
                                                     Hex(k.second) + " to " + Hex(v));
        }
    }
    // Only the low 32 bits of EAX or RAX are the result, whatever the routine left above them.
    auto result = static_cast<uint32_t>(Register(wide_ ? UC_X86_REG_RAX : UC_X86_REG_EAX));
    RANGE_TABLE after{};
    // Count after the call lets End judge how the routine changed the table; calls without a table
    // pass 0.
    if (onTable) Read(arguments[0], &after, sizeof after);
    audits_.End(result, after.Count);
    return result;
}
