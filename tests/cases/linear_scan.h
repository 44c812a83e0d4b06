// LinearScan: the range table's results decided by looking at every entry in
// turn. It shares nothing with the bisections, so a misunderstanding common
// to the routines and to ReferenceTable does not pass it. It decides only
// where the contract fixes one answer: the insert position and Insert on
// sorted entries, Find on sorted entries of which no two overlap. Elsewhere
// (appended, unsorted or overlapping entries) the answer depends on which
// entries the bisection probes, and only ReferenceTable can tell.
#ifndef LINEAR_SCAN_H
#define LINEAR_SCAN_H

#include <algorithm>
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
    auto end = entries.begin() + static_cast<std::ptrdiff_t>(std::min(count, entries.size()));
    return std::is_sorted(entries.begin(), end, SortsBefore);
}

// Whether sorted entries hold no value twice.
inline bool NoTwoOverlap(const std::vector<RANGE_ENTRY> &entries)
{
    return std::adjacent_find(entries.begin(), entries.end(), [](const RANGE_ENTRY &a, const RANGE_ENTRY &b) {
               return b.Start <= a.End;
           }) == entries.end();
}

// Find on sorted entries of which no two overlap: the one entry holding
// value, or -1; -2 when there are none.
inline int32_t Find(const std::vector<RANGE_ENTRY> &entries, uint32_t value)
{
    if (entries.empty()) return -2;
    auto holding = std::find_if(entries.begin(), entries.end(),
                                [value](const RANGE_ENTRY &e) { return e.Start <= value && value <= e.End; });
    return holding == entries.end() ? -1 : static_cast<int32_t>(holding - entries.begin());
}

// FindInsertPosition when entries 0 to Count - 2 are sorted: the first of
// them that sorts after the last entry, or Count - 1 when none does.
inline uint32_t InsertPosition(const std::vector<RANGE_ENTRY> &entries)
{
    if (entries.size() <= 1) return 0;
    const RANGE_ENTRY &last = entries.back();
    auto after = std::find_if(entries.begin(), entries.end() - 1,
                              [&last](const RANGE_ENTRY &e) { return SortsBefore(last, e); });
    return static_cast<uint32_t>(after - entries.begin());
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
    auto after = std::find_if(entries.begin(), entries.end(),
                              [&added](const RANGE_ENTRY &e) { return SortsBefore(added, e); });
    auto position = static_cast<int32_t>(after - entries.begin());
    entries.insert(after, added);
    return position;
}

} // namespace LinearScan

#endif // LINEAR_SCAN_H
