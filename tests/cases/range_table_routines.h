// RangeTableRoutines: the one seam through which every test drives the
// routines, natively or as another build's machine code on an emulated CPU
// (tests/emulated), with the storage of the tables it drives them on.
#ifndef RANGE_TABLE_ROUTINES_H
#define RANGE_TABLE_ROUTINES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "range_table.h"

class RangeTableRoutines {
public:
    virtual ~RangeTableRoutines() = default;

    // Storage of at least `words` 32-bit words, 8-byte aligned, for the one
    // table (or the entries) the calls below are made on: each call ends
    // the use of the storage the last one gave. An emulated CPU reads and
    // writes exactly these bytes, so a call's stray access lands in nothing
    // of the caller's.
    virtual uint32_t *TableWords(size_t words) = 0;

    // Each call gets a table or entries in the storage TableWords gave.
    virtual void Initialize(RANGE_TABLE *table, uint32_t capacity) = 0;
    virtual int32_t Append(RANGE_TABLE *table, uint32_t start, uint32_t length) = 0;
    virtual int32_t Insert(RANGE_TABLE *table, uint32_t start, uint32_t length) = 0;
    virtual int32_t Find(const RANGE_TABLE *table, uint32_t value) = 0;
    virtual uint32_t FindInsertPosition(const RANGE_TABLE *table) = 0;
    virtual int32_t Compare(const RANGE_ENTRY *a, const RANGE_ENTRY *b) = 0;
    virtual int32_t CompareValue(const RANGE_ENTRY *entry, uint32_t value) = 0;

    // What the calls since the last time asked did wrong beyond their
    // results and the storage they left, one line each: nothing natively;
    // on an emulated CPU, the audits' findings.
    virtual std::string TakeFindings() { return {}; }
};

// The routines as this program links them.
RangeTableRoutines &NativeRangeTableRoutines();

#endif // RANGE_TABLE_ROUTINES_H
