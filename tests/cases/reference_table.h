// ReferenceTable: the range table's behaviour written as plainly as possible,
// with a std::vector and 64-bit arithmetic so that nothing can overflow. The
// unit tests and the fuzzer compare the routines against it.
#ifndef REFERENCE_TABLE_H
#define REFERENCE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "range_table.h"

// In the global namespace, beside RANGE_ENTRY, where GoogleTest and the
// standard containers find it.
inline bool operator==(const RANGE_ENTRY &a, const RANGE_ENTRY &b)
{
    return a.Start == b.Start && a.End == b.End && a.Id == b.Id;
}

inline void PrintTo(const RANGE_ENTRY &e, std::ostream *os)
{
    *os << "{" << e.Start << ", " << e.End << ", Id " << e.Id << "}";
}

class ReferenceTable {
public:
    void Initialize(uint32_t capacity)
    {
        capacity_ = capacity;
        entries_.clear();
    }

    uint32_t Capacity() const { return capacity_; }
    const std::vector<RANGE_ENTRY> &Entries() const { return entries_; }

    int32_t Append(uint32_t start, uint32_t length)
    {
        uint64_t last = uint64_t{start} + length - 1;
        if (length == 0 || last > UINT32_MAX) {
            return -1;
        }
        if (entries_.size() >= capacity_) {
            return 0;
        }
        auto slot = static_cast<uint32_t>(entries_.size());
        entries_.push_back({start, static_cast<uint32_t>(last), slot});
        return static_cast<int32_t>(slot);
    }

    static int32_t CompareValue(const RANGE_ENTRY &entry, uint32_t value)
    {
        if (value < entry.Start) return -1;
        if (value > entry.End) return 1;
        return 0;
    }

    static int32_t Compare(const RANGE_ENTRY &a, const RANGE_ENTRY &b)
    {
        if (a.Start != b.Start) return a.Start < b.Start ? -1 : 1;
        if (a.End != b.End) return a.End < b.End ? -1 : 1;
        return 0;
    }

    // The bisection probes matter, not just the answer: among overlapping
    // entries the result is the first one probed.
    int32_t Find(uint32_t value) const
    {
        if (entries_.empty()) return -2;
        int64_t lo = 0;
        int64_t hi = static_cast<int64_t>(entries_.size()) - 1;
        while (lo <= hi) {
            int64_t mid = (lo + hi) >> 1;
            int32_t r = CompareValue(entries_[static_cast<size_t>(mid)], value);
            if (r == 0) return static_cast<int32_t>(mid);
            if (r > 0) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        return -1;
    }

    uint32_t FindInsertPosition() const
    {
        if (entries_.size() <= 1) return 0;
        const RANGE_ENTRY &key = entries_.back();
        size_t lo = 0;
        size_t hi = entries_.size() - 1;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2; // a vector of 12-byte entries is far below SIZE_MAX / 2
            if (Compare(entries_[mid], key) > 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return static_cast<uint32_t>(hi);
    }

    int32_t Insert(uint32_t start, uint32_t length)
    {
        int32_t r = Append(start, length);
        if (r <= 0) return r;
        uint32_t pos = FindInsertPosition();
        RANGE_ENTRY added = entries_.back();
        entries_.pop_back();
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), added);
        return static_cast<int32_t>(pos);
    }

    // The table's words as the routines lay them out: Capacity, Count, then
    // Start, End and Id of each entry in use, written from words[0] on.
    void WriteWords(uint32_t *words) const
    {
        *words++ = capacity_;
        *words++ = static_cast<uint32_t>(entries_.size());
        for (const RANGE_ENTRY &e : entries_) {
            *words++ = e.Start;
            *words++ = e.End;
            *words++ = e.Id;
        }
    }

private:
    uint32_t capacity_ = 0;
    std::vector<RANGE_ENTRY> entries_;
};

#endif // REFERENCE_TABLE_H
