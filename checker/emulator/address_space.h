// Where the emulated CPU finds what a call needs: the tables and entries,
// the stack, and the return address. They keep clear of the image's whole
// extent, not of PAGE alone, so that a call out of PAGE lands on no region
// of the emulator's; below 4 GiB on both word widths.
#ifndef ADDRESS_SPACE_H
#define ADDRESS_SPACE_H

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

const uint64_t PageSize = 0x1000;
const uint64_t TableRegionBytes = 0x01000000 + 0x10000; // 2^20 entries and then some
const uint64_t StackBytes = 0x10000;
// The regions' places from their base: the table first, with a page on
// either side; the stack far above it, with nothing mapped beside it; and a
// page of its own for the return address, never executed: the emulation
// stops on reaching it.
const uint64_t StackFromBase = 0x10000000;
const uint64_t ReturnFromBase = 0x10100000;
// The bases tried, in order: the first where no project's image lies (they
// link PAGE at 0x1000 to 0x10100000, or above 4 GiB), then every other
// 256 MiB step that leaves all of the regions below 4 GiB.
const uint64_t FirstBase = 0x40000000;
const uint64_t BaseStep = 0x10000000;

struct AddressSpace {
    uint64_t table = 0;
    uint64_t stack = 0;
    uint64_t returnAddress = 0;

    bool InTable(uint64_t address) const { return address >= table && address < table + TableRegionBytes; }
    bool InStack(uint64_t address, uint64_t end) const { return address >= stack && end <= stack + StackBytes; }
};

// Memory the regions must keep clear of, from start to past its end.
struct Span {
    uint64_t start, end;
};

// The regions at the first base where their bytes, the pages around the
// table included, lie clear of every page each span touches.
inline AddressSpace PlaceClearOf(std::initializer_list<Span> taken)
{
    auto clear = [&](uint64_t base) {
        for (const Span &span : taken) {
            uint64_t start = span.start & ~(PageSize - 1), end = (span.end + PageSize - 1) & ~(PageSize - 1);
            if (base - PageSize < end && start < base + ReturnFromBase + PageSize) return false;
        }
        return true;
    };
    auto at = [](uint64_t base) { return AddressSpace{base, base + StackFromBase, base + ReturnFromBase}; };
    if (clear(FirstBase)) return at(FirstBase);
    for (uint64_t base = BaseStep; base + ReturnFromBase + PageSize <= (uint64_t{1} << 32); base += BaseStep) {
        if (clear(base)) return at(base);
    }
    throw std::runtime_error("no room below 4 GiB for the emulator's table and stack beside the image");
}

#endif // ADDRESS_SPACE_H
