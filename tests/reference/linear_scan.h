// LinearScan: the range table's results decided by looking at every entry in
// turn. It shares nothing with the bisections, so a misunderstanding common
// to the routines and to ReferenceTable does not pass it. It decides only
// where the contract fixes one answer: the insert position and Insert on
// sorted entries, Find on sorted entries of which no two overlap. Elsewhere
// (appended, unsorted or overlapping entries) the answer depends on which
// entries the bisection probes, and only ReferenceTable can tell.
#ifndef LINEAR_SCAN_H
#define LINEAR_SCAN_H

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "range_table.h"

namespace LinearScan {

// The table's order, by Start and then End, written independently of
// RangeCompare and ReferenceTable::Compare.
inline bool SortsBefore(const RANGE_ENTRY &a, const RANGE_ENTRY &b)
{
    return std::tie(a.Start, a.End) < std::tie(b.Start, b.End);
}

// Whether entries 0 to count - 1 are in the table's order.
inline bool IsSorted(const std::vector<RANGE_ENTRY> &entries, size_t count)
{
    for (size_t i = 1; i < count && i < entries.size(); i++) {
        if (SortsBefore(entries[i], entries[i - 1])) return false;
    }
    return true;
}

// Whether sorted entries hold no value twice.
inline bool NoTwoOverlap(const std::vector<RANGE_ENTRY> &entries)
{
    for (size_t i = 1; i < entries.size(); i++) {
        if (entries[i].Start <= entries[i - 1].End) return false;
    }
    return true;
}

// Find on sorted entries of which no two overlap: the one entry holding
// value, or -1; -2 when there are none.
inline int32_t Find(const std::vector<RANGE_ENTRY> &entries, uint32_t value)
{
    if (entries.empty()) return -2;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].Start <= value && value <= entries[i].End) return static_cast<int32_t>(i);
    }
    return -1;
}

// FindInsertPosition when entries 0 to Count - 2 are sorted: the first of
// them that sorts after the last entry, or Count - 1 when none does.
inline uint32_t InsertPosition(const std::vector<RANGE_ENTRY> &entries)
{
    if (entries.size() <= 1) return 0;
    size_t last = entries.size() - 1;
    size_t i = 0;
    while (i < last && !SortsBefore(entries[last], entries[i])) i++;
    return static_cast<uint32_t>(i);
}

// Insert into sorted entries: changes entries as the table must change and
// returns the result. A valid range goes after every entry that does not
// sort after it, with the Id of the slot it was appended to.
inline int32_t Insert(std::vector<RANGE_ENTRY> &entries, uint32_t capacity, uint32_t start,
                      uint32_t length)
{
    if (length == 0 || uint64_t{start} + length - 1 > UINT32_MAX) return -1;
    if (entries.size() >= capacity) return 0;
    RANGE_ENTRY added = {start, start + (length - 1), static_cast<uint32_t>(entries.size())};
    size_t i = 0;
    while (i < entries.size() && !SortsBefore(added, entries[i])) i++;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), added);
    return static_cast<int32_t>(i);
}

} // namespace LinearScan

#endif // LINEAR_SCAN_H
