/*
 * Runs each range-table routine in the emulator for the tests. Tests get table storage from
 * TableWords, which is the emulator's table region itself. Address turns a pointer into that
 * storage into its emulated address, which OnTable or the compare wrappers pass, with the other
 * arguments, to the emulator's Call. TakeFindings drains the findings gathered by the calls.
 */
#include "emulated_routines.h"

#include <stdexcept>

#include "address_space.h"

uint32_t *EmulatedRoutines::TableWords(size_t words)
{
    // The check compares bytes against the region's size. Any request that passes gets the
    // region's start, so every table the tests make begins at the same place.
    if (words * sizeof(uint32_t) > TableRegionBytes) {
        throw std::runtime_error("a table of " + std::to_string(words) + " words does not fit the table region");
    }
    return reinterpret_cast<uint32_t *>(emulator_.TableMemory());
}

// The emulated address of bytes the tests hold in the table region.
uint64_t EmulatedRoutines::Address(const void *p, uint64_t bytes) const
{
    auto *at = static_cast<const uint8_t *>(p);
    const uint8_t *region = emulator_.TableMemory();
    // Both ends are checked, so an entry whose last byte would pass the region's end is refused
    // just as a pointer wholly outside it is.
    if (at < region || at + bytes > region + TableRegionBytes) {
        throw std::runtime_error("a table or entry outside the storage TableWords gave");
    }
    return emulator_.Space().table + static_cast<uint64_t>(at - region);
}

uint32_t EmulatedRoutines::OnTable(Routine routine, const RANGE_TABLE *table, uint32_t capacity,
                                   std::vector<uint64_t> values)
{
    // The table's address becomes the first argument, ahead of the routine's own arguments.
    values.insert(values.begin(), Address(table, sizeof *table));
    // Capacity is widened to 64 bits before RANGE_TABLE_SIZE, so the block size passed to the call
    // cannot wrap.
    return emulator_.Call(routine, values, RANGE_TABLE_SIZE(uint64_t{capacity}));
}

std::string EmulatedRoutines::TakeFindings()
{
    std::string recent = findings_.TakeRecent();
    // The recent findings are taken either way, so one call's findings never show up with a later
    // call's.
    return reportFindings_ ? recent : std::string();
}

void EmulatedRoutines::Initialize(RANGE_TABLE *table, uint32_t capacity)
{
    // Capacity comes from the argument here, because the table's own field is not yet set.
    OnTable(Routine::Initialize, table, capacity, {capacity});
}

int32_t EmulatedRoutines::Append(RANGE_TABLE *table, uint32_t start, uint32_t length)
{
    // Capacity is read from the table's bytes in the region, the same bytes the emulated routine
    // sees.
    return static_cast<int32_t>(OnTable(Routine::Append, table, table->Capacity, {start, length}));
}

int32_t EmulatedRoutines::Insert(RANGE_TABLE *table, uint32_t start, uint32_t length)
{
    return static_cast<int32_t>(OnTable(Routine::Insert, table, table->Capacity, {start, length}));
}

int32_t EmulatedRoutines::Find(const RANGE_TABLE *table, uint32_t value)
{
    return static_cast<int32_t>(OnTable(Routine::Find, table, table->Capacity, {value}));
}

uint32_t EmulatedRoutines::FindInsertPosition(const RANGE_TABLE *table)
{
    return OnTable(Routine::FindInsertPosition, table, table->Capacity, {});
}

int32_t EmulatedRoutines::Compare(const RANGE_ENTRY *a, const RANGE_ENTRY *b)
{
    // Entry comparisons pass only the two entries' emulated addresses, with no table or block
    // size.
    return static_cast<int32_t>(emulator_.Call(Routine::Compare, {Address(a, sizeof *a), Address(b, sizeof *b)}));
}

int32_t EmulatedRoutines::CompareValue(const RANGE_ENTRY *entry, uint32_t value)
{
    return static_cast<int32_t>(emulator_.Call(Routine::CompareValue, {Address(entry, sizeof *entry), value}));
}
