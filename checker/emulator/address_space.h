// Where the emulated CPU finds what a call needs: the tables and entries,
// the stack, and the return address. Far from any PAGE this project links
// (0x1000 to 0x10100000), below 4 GiB on both word widths.
#ifndef ADDRESS_SPACE_H
#define ADDRESS_SPACE_H

#include <cstdint>

const uint64_t PageSize = 0x1000;
const uint64_t TableAddress = 0x40000000;
const uint64_t TableRegionBytes = 0x01000000 + 0x10000; // 2^20 entries and then some
const uint64_t StackAddress = 0x50000000;
const uint64_t StackBytes = 0x10000;
// The routine returns to an address of a page of its own, never executed:
// the emulation stops on reaching it.
const uint64_t ReturnAddress = 0x50100000;

inline bool InTableRegion(uint64_t address)
{
    return address >= TableAddress && address < TableAddress + TableRegionBytes;
}

#endif // ADDRESS_SPACE_H
