// EmulatedRoutines: RangeTableRoutines, the tests' seam, on an image's
// routines run by an Emulator, on tables and entries in its table region.
#ifndef EMULATED_ROUTINES_H
#define EMULATED_ROUTINES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator.h"
#include "findings.h"
#include "range_table_routines.h"

class EmulatedRoutines : public RangeTableRoutines {
public:
    // With reportFindings, TakeFindings gives the audits' findings of the
    // calls since it was last called; without, they only gather in
    // findings, for a faulty image's run to judge at the end.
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
    uint32_t OnTable(Routine routine, const RANGE_TABLE *table, uint32_t capacity, std::vector<uint64_t> values);
    Emulator &emulator_;
    Findings &findings_;
    bool reportFindings_;
};

#endif // EMULATED_ROUTINES_H
