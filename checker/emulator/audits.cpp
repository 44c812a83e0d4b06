#include "audits.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>

#include "range_table.h"

namespace {

// The layout as the header declares it.
const uint64_t HeaderBytes = offsetof(RANGE_TABLE, Entries);
const uint64_t EntryBytes = sizeof(RANGE_ENTRY);
const uint64_t EntryWords = sizeof(RANGE_ENTRY) / sizeof(uint32_t);

unsigned FloorLog2(uint64_t v)
{
    unsigned n = 0;
    while (v >>= 1) n++;
    return n;
}

} // namespace

void CallAudits::Begin(Routine routine, const std::string &call, bool onTable, uint64_t blockStart,
                       uint64_t blockEnd, uint64_t countAtStart, uint64_t callerSp, uint64_t argumentBytes)
{
    routine_ = routine;
    call_ = call;
    onTable_ = onTable;
    blockStart_ = blockStart;
    blockEnd_ = blockEnd;
    countAtStart_ = countAtStart;
    // The System V red zone, 128 bytes below the stack pointer, is the
    // callee's own; the budget counts it like any other stack.
    callerSp_ = callerSp;
    stackLow_ = callerSp - stackBudget_;
    stackHigh_ = callerSp + argumentBytes;
    deepest_ = callerSp;
    accesses_.clear();
    failed_ = false;
}

void CallAudits::Report(Finding finding, const std::string &text, std::optional<uint64_t> pc)
{
    findings_.Add(finding, call_ + ": " + text, pc);
}

void CallAudits::Fail(Finding finding, const std::string &text, std::optional<uint64_t> pc)
{
    if (!failed_) Report(finding, text, pc);
    failed_ = true;
}

std::string CallAudits::Describe(bool write, uint64_t address, uint32_t size) const
{
    std::ostringstream out;
    out << (write ? "write of " : "read of ") << size << " bytes at " << Hex(address);
    if (space_.InTable(address)) {
        out << " (" << static_cast<int64_t>(address - blockStart_) << " bytes from the block's start, "
            << static_cast<int64_t>(address - blockEnd_) << " from its end)";
    }
    return out.str();
}

void CallAudits::OnMemory(bool write, uint64_t address, uint32_t size)
{
    uint64_t end = address + size;
    // Nothing is mapped next to the stack (address_space.h): no access that
    // reaches this hook crosses either end of it. Its lowest byte is the
    // call's, past the budget. Its top is no edge of the audit: an access
    // ending there is in the caller's frame, outside-block just as it would
    // be outside the stack.
    if (space_.InStack(address, end)) {
        // The call's own frame ends at its arguments (or home space), where
        // the caller's begins.
        if (end > stackHigh_) {
            Report(Finding::OutsideBlock, Describe(write, address, size) + " in the caller's frame", programCounter_());
            return;
        }
        deepest_ = std::min(deepest_, address);
        deepestStack_ = std::max(deepestStack_, callerSp_ - deepest_);
        if (address < stackLow_) {
            Report(Finding::StackBudget, Describe(write, address, size) + ", " + std::to_string(callerSp_ - address) +
                                             " bytes below the caller's stack pointer, past the budget of " +
                                             std::to_string(stackBudget_),
                   programCounter_());
        }
        return;
    }
    if (address < blockStart_ || end > blockEnd_) {
        Report(Finding::OutsideBlock, Describe(write, address, size) + " outside the block given", programCounter_());
        return;
    }
    if (!onTable_) return;
    uint64_t offset = address - blockStart_;
    accesses_.push_back({write, offset, size});
    bool lookup = routine_ == Routine::Find || routine_ == Routine::FindInsertPosition;
    if (lookup && !write && offset + size > HeaderBytes + countAtStart_ * EntryBytes) {
        uint64_t slot = (offset + size - 1 - HeaderBytes) / EntryBytes;
        Report(Finding::SlotPastCount,
               "read of slot " + std::to_string(slot) + " with Count " + std::to_string(countAtStart_),
               programCounter_());
    }
}

void CallAudits::OnUnmapped(bool write, uint64_t address, uint32_t size)
{
    Report(Finding::OutsideBlock, Describe(write, address, size) + ", unmapped", programCounter_());
    failed_ = true;
}

bool CallAudits::OnBlock(bool inPage, uint64_t address, uint64_t instructions)
{
    if (!inPage) Report(Finding::RanOutsidePage, "executes code outside PAGE", address);
    if (instructions > instructionLimit_) {
        Fail(Finding::Runaway, "more than " + std::to_string(instructionLimit_) + " instructions");
        return false;
    }
    return true;
}

void CallAudits::End(uint32_t result, uint64_t countAfter)
{
    if (failed_) return;
    if (routine_ == Routine::Find || routine_ == Routine::FindInsertPosition) CheckLookupSteps();
    if (routine_ == Routine::Insert) {
        bool inserted = countAfter == countAtStart_ + 1;
        // pos and last mean nothing when nothing was added.
        CheckInsertSteps(inserted ? result : 0, inserted ? countAfter - 1 : 0, inserted);
    }
}

// After a lookup: at most floor(log2 Count) + 1 entries probed; the key of
// FindInsertPosition, its last entry, is read besides.
void CallAudits::CheckLookupSteps()
{
    // At Count 0 every entry read is past Count, slot-past-count's alone.
    // Past 2^31 entries, Find returns at once: an edge no test can reach, as
    // its table (24 GiB) is larger than the table region.
    if (countAtStart_ == 0 || countAtStart_ > 0x80000000u) return;
    std::set<uint64_t> slots;
    for (const Access &a : accesses_) {
        if (a.write || a.offset + a.size <= HeaderBytes) continue;
        for (uint64_t s = (std::max(a.offset, HeaderBytes) - HeaderBytes) / EntryBytes;
             s <= (a.offset + a.size - 1 - HeaderBytes) / EntryBytes; s++) {
            if (routine_ == Routine::Find || s != countAtStart_ - 1) slots.insert(s);
        }
    }
    uint64_t bound = FloorLog2(countAtStart_) + 1;
    if (slots.size() > bound) {
        Report(Finding::LookupSteps, std::to_string(slots.size()) + " entries read with Count " +
                                         std::to_string(countAtStart_) + ", at most " + std::to_string(bound) +
                                         " allowed");
    }
}

// After an insertion of one entry at pos, last being the new Count - 1:
// nothing written outside the header and slots pos to last; each slot from
// last down to pos + 1 receives the entry below it, top down, and each entry
// is read before its slot is overwritten and moved once.
void CallAudits::CheckInsertSteps(uint64_t pos, uint64_t last, bool inserted)
{
    const uint64_t words = inserted ? (last + 1) * EntryWords : 0;
    // An insertion reads Count before it can find any slot, so its first
    // access is no slot's write: t = 0 is never a move's time, and its edge
    // against the unset -1 cannot be reached.
    std::vector<int64_t> movedAt(last + 1, -1);
    std::vector<int> writes(words, 0);
    std::vector<bool> readFirst(words, false);
    auto where = [&] { return " (pos " + std::to_string(pos) + ", last " + std::to_string(last) + ")"; };
    for (size_t t = 0; t < accesses_.size(); t++) {
        const Access &a = accesses_[t];
        if (a.offset + a.size <= HeaderBytes) continue;
        uint64_t first = (std::max(a.offset, HeaderBytes) - HeaderBytes) / sizeof(uint32_t);
        // -1, not -2, tells apart only a one-byte access at a word's start,
        // which no move of whole words makes.
        uint64_t lastWord = (a.offset + a.size - 1 - HeaderBytes) / sizeof(uint32_t);
        for (uint64_t w = first; w <= lastWord; w++) {
            uint64_t slot = w / EntryWords;
            if (!a.write) {
                // w < words keeps the index in the vectors: a read past the
                // appended slot is no entry the move takes.
                if (w < words && writes[w] == 0) readFirst[w] = true;
                continue;
            }
            if (!inserted || slot < pos || slot > last) {
                Report(Finding::MoveOrder,
                       "writes slot " + std::to_string(slot) +
                           (inserted ? ", outside " + std::to_string(pos) + " to " + std::to_string(last)
                                     : " though nothing was added"));
                return;
            }
            // The move's writes: the second to the appended slot, the first
            // to any other.
            if (movedAt[slot] < 0 && (slot != last || writes[w] == 1)) movedAt[slot] = static_cast<int64_t>(t);
            writes[w]++;
        }
    }
    if (!inserted || pos == last) return;
    for (uint64_t k = pos; k <= last; k++) {
        for (uint64_t w = k * EntryWords; w < (k + 1) * EntryWords; w++) {
            if (k < last && !readFirst[w]) {
                Report(Finding::MoveOrder, "slot " + std::to_string(k) + " overwritten before its entry was read" + where());
                return;
            }
            if (writes[w] != (k == last ? 2 : 1)) {
                Report(Finding::MoveOrder,
                       "slot " + std::to_string(k) + " written " + std::to_string(writes[w]) + " times" + where());
                return;
            }
        }
        if (k < last && movedAt[k] <= movedAt[k + 1]) {
            Report(Finding::MoveOrder, "slot " + std::to_string(k) + " filled before slot " + std::to_string(k + 1) +
                                           ": not top down" + where());
            return;
        }
    }
}
