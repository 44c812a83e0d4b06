// The range-table routines of a built image, run as machine code on an
// emulated x86 CPU (Unicorn): PAGE mapped at its link address, each routine
// called by its machine's calling convention on a bare CPU, with no
// operating system under it. Each call is audited (audits.h) and its code
// counted (coverage.h); what the code may hold at all the static check
// judges (checker/kernel_code_policy.py).
#ifndef EMULATOR_H
#define EMULATOR_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "address_space.h"
#include "audits.h"
#include "coverage.h"
#include "findings.h"
#include "fuzzer_feed.h"
#include "image.h"

struct uc_struct;

class Emulator {
public:
    // A call past instructionLimit instructions is a runaway.
    Emulator(const ImageFiles &image, uint32_t stackBudget, Findings &findings,
             uint64_t instructionLimit = DefaultInstructionLimit);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // The table region, TableRegionBytes at Space().table (address_space.h):
    // this program's own memory, which the emulated CPU reads and writes in
    // place.
    uint8_t *TableMemory() const { return tableMemory_.get(); }
    // Where the table region, the stack and the return address lie, clear of
    // the image.
    const AddressSpace &Space() const { return space_; }

    // Calls a routine with its arguments in the order of its shape
    // (image.h): the address of the table or of an entry, or a value. A
    // table's block, its header and Capacity slots, is tableBlockBytes long;
    // an entry's is the entry. The call may touch nothing else outside its
    // own stack frame.
    uint32_t Call(Routine routine, const std::vector<uint64_t> &arguments, uint64_t tableBlockBytes = 0);

    // Counts each edge between blocks of emulated code in counters[size],
    // for a fuzzer to steer by.
    void CountEdges(uint8_t *counters, size_t size) { feed_.Attach(counters, size); }

    // Instructions the last call executed.
    uint64_t LastInstructions() const { return coverage_.CallInstructions(); }
    uint64_t Calls() const { return calls_; }
    // The most stack any call used, below its caller's stack pointer.
    uint64_t DeepestStack() const { return audits_.DeepestStack(); }
    // See Coverage::Report.
    std::string ReportCoverage() { return coverage_.Report(findings_); }

private:
    void Write(uint64_t address, const void *data, size_t size);
    void Read(uint64_t address, void *data, size_t size);
    uint64_t Register(int reg);
    // Sets up the call's stack and registers by the image's convention;
    // returns the caller's stack pointer, the bytes above it that are the
    // call's, and the registers the callee must keep with their values.
    struct Frame {
        uint64_t callerSp = 0;
        uint64_t argumentBytes = 0;
        std::vector<std::pair<int, uint64_t>> kept;
    };
    Frame Enter(Routine routine, const std::vector<uint64_t> &arguments);
    std::string Describe(Routine routine, const std::vector<uint64_t> &arguments, uint64_t &blockStart,
                         uint64_t &blockEnd, uint64_t &count);

    static void HookBlock(uc_struct *uc, uint64_t address, uint32_t size, void *user);
    static void HookMemory(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *user);
    static bool HookUnmapped(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *user);

    const ImageFiles &image_;
    Findings &findings_;
    bool wide_; // x64
    AddressSpace space_;
    uc_struct *uc_ = nullptr;
    std::unique_ptr<uint8_t, decltype(&std::free)> tableMemory_{nullptr, &std::free};
    Coverage coverage_;
    CallAudits audits_;
    FuzzerFeed feed_;
    uint64_t calls_ = 0;
};

#endif // EMULATOR_H
