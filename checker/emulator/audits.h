// The audits of each call, which only running it can show: what it reads
// and writes (its table or entries and its own stack frame, nothing else; a
// lookup nothing at or past Count), how deep its stack goes, whether the
// code it runs stays in PAGE and ends, how many entries a lookup reads and
// how an insertion moves them. Registers left changed and faults of the
// emulated CPU are reported here too, by the emulator.
#ifndef AUDITS_H
#define AUDITS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address_space.h"
#include "findings.h"
#include "image.h"

// A call that runs longer than this is looping: the longest call the tests
// make runs a few million instructions. The limit's edge is shown at limits
// the tests give (--instruction-limit): a call reaches this one only after
// seconds of emulation.
const uint64_t DefaultInstructionLimit = 200000000;

class CallAudits {
public:
    // programCounter: the address of the instruction the CPU is running,
    // asked for only when an access is reported.
    CallAudits(Findings &findings, const AddressSpace &space, uint32_t stackBudget, uint64_t instructionLimit,
               std::function<uint64_t()> programCounter)
        : findings_(findings), space_(space), stackBudget_(stackBudget), instructionLimit_(instructionLimit),
          programCounter_(std::move(programCounter))
    {
    }

    // A call begins: the routine, the call as text for the findings, the
    // bytes it may touch besides its stack (for a call on a table, from the
    // table's start, which held countAtStart entries), the caller's stack
    // pointer, and the bytes above it that belong to the call (arguments,
    // home space).
    void Begin(Routine routine, const std::string &call, bool onTable, uint64_t blockStart, uint64_t blockEnd,
               uint64_t countAtStart, uint64_t callerSp, uint64_t argumentBytes);
    // A data access of the instruction the CPU is running.
    void OnMemory(bool write, uint64_t address, uint32_t size);
    // A data access outside every mapping, which stops the call.
    void OnUnmapped(bool write, uint64_t address, uint32_t size);
    // A block of code about to run, the call's instructions so far counted;
    // false when the call must stop.
    bool OnBlock(bool inPage, uint64_t address, uint64_t instructions);
    // The call has returned with result and Count afterwards.
    void End(uint32_t result, uint64_t countAfter);

    // pc: the instruction the finding concerns, where there is one.
    void Report(Finding finding, const std::string &text, std::optional<uint64_t> pc = std::nullopt);
    // Reported, and the call is over.
    void Fail(Finding finding, const std::string &text, std::optional<uint64_t> pc = std::nullopt);
    bool Failed() const { return failed_; }
    // The most stack any call used below its caller's stack pointer.
    uint64_t DeepestStack() const { return deepestStack_; }

private:
    struct Access {
        bool write;
        uint64_t offset; // from the table's start
        uint32_t size;
    };

    std::string Describe(bool write, uint64_t address, uint32_t size) const;
    void CheckLookupSteps();
    void CheckInsertSteps(uint64_t pos, uint64_t last, bool inserted);

    Findings &findings_;
    AddressSpace space_;
    uint32_t stackBudget_;
    uint64_t instructionLimit_;
    std::function<uint64_t()> programCounter_;
    uint64_t deepestStack_ = 0;
    // The call under way.
    Routine routine_ = Routine::Initialize;
    std::string call_;
    bool onTable_ = false;
    uint64_t blockStart_ = 0, blockEnd_ = 0;
    uint64_t countAtStart_ = 0;
    uint64_t stackLow_ = 0, stackHigh_ = 0, callerSp_ = 0;
    uint64_t deepest_ = 0;
    std::vector<Access> accesses_;
    bool failed_ = false;
};

#endif // AUDITS_H
