// The range-table routines of a built image, run as machine code on an
// emulated x86 CPU (Unicorn): PAGE mapped at its link address, each routine
// called by its machine's calling convention on a bare CPU, with no
// operating system under it. Every call is audited: what it reads and
// writes, how deep its stack goes, whether the code it runs stays in PAGE,
// how many entries it reads or moves, and which registers it leaves changed.
// What the code may hold at all (registers, instruction groups, privileged
// and port I/O instructions, indirect branches) the static check judges
// (tests/binary/kernel_code_policy.py). Findings are named as the binary
// checks name theirs.
#ifndef EMULATOR_H
#define EMULATOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "range_table.h"
#include "range_table_routines.h"

enum class Convention { Cdecl, MicrosoftX64, SystemVX64 };

enum class Routine { Initialize, Append, CompareValue, Compare, Find, FindInsertPosition, Insert };
const int RoutineCount = 7;
const char *RoutineName(Routine routine);

// What the build extracted from one image (tests/emulated/extract_image.py).
struct ImageFiles {
    std::string name;
    Convention convention = Convention::Cdecl;
    uint64_t pageAddress = 0;
    std::vector<uint8_t> page;
    uint64_t routines[RoutineCount] = {};
};
ImageFiles LoadImageFiles(const std::string &directory);

// Findings by identifier; the first few of each are kept with their text.
class Findings {
public:
    void Add(const std::string &id, const std::string &text);
    bool Empty() const { return counts_.empty(); }
    std::set<std::string> Ids() const;
    // Prints "NAME: ID: text" lines, as the binary checks do.
    void Print(const std::string &name) const;
    // "ID: text" lines of the findings added since the last call, the
    // first few of each identifier.
    std::string TakeRecent();

private:
    std::map<std::string, size_t> counts_;
    std::map<std::string, std::vector<std::string>> texts_;
    std::map<std::string, size_t> recentCounts_;
    std::string recent_;
};

// Where the routines find their tables and entries: far from any PAGE this
// project links (0x1000 to 0x10100000), below 4 GiB on both word widths.
const uint64_t TableAddress = 0x40000000;
const uint64_t TableRegionBytes = 0x01000000 + 0x10000; // 2^20 entries and then some

class Emulator {
public:
    Emulator(const ImageFiles &image, uint32_t stackBudget, Findings &findings);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    void Write(uint64_t address, const void *data, size_t size);
    void Read(uint64_t address, void *data, size_t size);

    // The table region, TableRegionBytes at TableAddress: this program's
    // own memory, which the emulated CPU reads and writes in place.
    uint8_t *TableMemory() const { return tableMemory_; }

    // Calls a routine on the table at address, whose block (header and
    // Capacity slots) is blockBytes long: the call may touch nothing else
    // outside its own stack frame.
    uint32_t CallOnTable(Routine routine, uint64_t address, uint64_t blockBytes, uint32_t a = 0, uint32_t b = 0);
    // Calls RangeCompare or RangeCompareValue on entries in the table region,
    // which may touch those entries alone.
    uint32_t CallOnEntries(Routine routine, uint64_t a, uint64_t b);

    // Counts each edge between blocks of emulated code in counters[size],
    // for a fuzzer to steer by.
    void CountEdges(uint8_t *counters, size_t size);

    // Instructions the last call executed.
    uint64_t LastInstructions() const { return lastInstructions_; }
    uint64_t Calls() const { return calls_; }
    // The most stack any call used, below its caller's stack pointer.
    uint64_t DeepestStack() const { return deepestStack_; }

    // Adds a coverage finding for each instruction of the routines not yet
    // executed and each conditional branch not yet taken both ways; returns
    // "I of N instructions, B of M branch directions".
    std::string ReportCoverage();

    struct Impl;

private:
    uint32_t Call(Routine routine, const std::vector<uint64_t> &arguments);
    std::unique_ptr<Impl> impl_;
    uint64_t lastInstructions_ = 0;
    uint64_t calls_ = 0;
    uint64_t deepestStack_ = 0;
    uint8_t *tableMemory_ = nullptr;
};

// The routines of the image, run by an Emulator, on tables and entries in
// its table region. With reportFindings, TakeFindings gives the audits'
// findings of the calls since it was last called; without, they only
// gather in the emulator's Findings.
class EmulatedRoutines : public RangeTableRoutines {
public:
    EmulatedRoutines(Emulator &emulator, Findings &findings, bool reportFindings)
        : emulator_(emulator), findings_(findings), reportFindings_(reportFindings)
    {
    }

    uint32_t *TableWords(size_t words) override;
    void Initialize(RANGE_TABLE *table, uint32_t capacity) override;
    int32_t Append(RANGE_TABLE *table, uint32_t start, uint32_t length) override;
    int32_t Insert(RANGE_TABLE *table, uint32_t start, uint32_t length) override;
    int32_t Find(const RANGE_TABLE *table, uint32_t value) override;
    uint32_t FindInsertPosition(const RANGE_TABLE *table) override;
    int32_t Compare(const RANGE_ENTRY *a, const RANGE_ENTRY *b) override;
    int32_t CompareValue(const RANGE_ENTRY *entry, uint32_t value) override;
    std::string TakeFindings() override;

private:
    uint64_t Address(const void *p, uint64_t bytes) const;
    uint32_t OnTable(Routine routine, const RANGE_TABLE *table, uint32_t capacity, uint32_t a, uint32_t b);
    Emulator &emulator_;
    Findings &findings_;
    bool reportFindings_;
};

#endif // EMULATOR_H
