// GuardedTable: a table in storage from RangeTableRoutines, with guard words
// on both sides and every word filled beforehand, and the image the storage
// is expected to hold, so that a write anywhere it should not go shows.
#ifndef GUARDED_TABLE_H
#define GUARDED_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "range_table.h"
#include "range_table_routines.h"

class ReferenceTable;

class GuardedTable {
public:
    // Room for `slots` entries. Misaligned: the table 4-byte aligned only,
    // as RANGE_TABLE allows, instead of 8-byte aligned.
    GuardedTable(RangeTableRoutines &routines, uint32_t slots, bool misaligned = false);

    RANGE_TABLE *Table() const { return reinterpret_cast<RANGE_TABLE *>(words_ + guard_); }
    RANGE_ENTRY *Slot(uint32_t i) const { return &Table()->Entries[i]; }

    // The expected image: RangeTableInitialize(capacity) zeroed slots 0 to
    // capacity - 1; the header and the entries in use are these; slot i
    // holds this entry.
    void ExpectInitialized(uint32_t capacity);
    void ExpectTable(uint32_t capacity, const std::vector<RANGE_ENTRY> &entries);
    void ExpectModel(const ReferenceTable &model);
    void ExpectSlot(uint32_t i, const RANGE_ENTRY &entry);

    // Empty when the storage holds the expected image; otherwise the first
    // word that differs, named (guard, Capacity, Count or slot and field).
    std::string Difference() const;

private:
    size_t Word(uint32_t slot) const;
    uint32_t *words_;
    size_t guard_;
    size_t size_;
    std::vector<uint32_t> expected_;
};

#endif // GUARDED_TABLE_H
