/*
 * Gives the range-table routines storage with guard words before and after the table, and keeps a
 * word-by-word image of what that storage should hold. The constructor fills the storage and
 * copies it into the image. The Expect methods then change only the image, following the calls the
 * test made. Difference compares the storage with the image and names the first word that differs.
 */
#include "guarded_table.h"

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "reference_table.h"

namespace {

const size_t GuardWords = 4;
const uint32_t GuardValue = 0xDEADBEEFu;
// Marks words that no call has written yet; it is not zero, so zeroing done by Initialize shows up
// as a change.
const uint32_t FreshValue = 0xA5A5A5A5u; // storage before any Initialize
// The layout as the header declares it, in words.
const size_t HeaderWords = offsetof(RANGE_TABLE, Entries) / sizeof(uint32_t);
const size_t EntryWords = sizeof(RANGE_ENTRY) / sizeof(uint32_t);

} // namespace

// guard_ is the number of leading guard words, which is also the word index of the table header;
// the extra word when misaligned moves the table one word later.
GuardedTable::GuardedTable(RangeTableRoutines &routines, uint32_t slots, bool misaligned)
    : guard_(GuardWords + (misaligned ? 1 : 0)), size_(guard_ + HeaderWords + EntryWords * size_t{slots} + GuardWords)
{
    words_ = routines.TableWords(size_);
    std::fill_n(words_, size_, FreshValue);
    std::fill_n(words_, guard_, GuardValue);
    std::fill_n(words_ + size_ - GuardWords, GuardWords, GuardValue);
    // The image is taken after both guard fills, so every word starts out expected to stay as it
    // is.
    expected_.assign(words_, words_ + size_);
}

size_t GuardedTable::Word(uint32_t slot) const
{
    return guard_ + HeaderWords + EntryWords * size_t{slot};
}

void GuardedTable::ExpectInitialized(uint32_t capacity)
{
    // Only the slot words are zeroed here; the header is left for ExpectTable to set.
    std::fill_n(expected_.begin() + static_cast<std::ptrdiff_t>(Word(0)), EntryWords * size_t{capacity}, 0);
}

void GuardedTable::ExpectTable(uint32_t capacity, const std::vector<RANGE_ENTRY> &entries)
{
    expected_[guard_ + offsetof(RANGE_TABLE, Capacity) / sizeof(uint32_t)] = capacity;
    expected_[guard_ + offsetof(RANGE_TABLE, Count) / sizeof(uint32_t)] = static_cast<uint32_t>(entries.size());
    // Slots from entries.size() onward keep their earlier expectation, whether zeroed by
    // ExpectInitialized or set by ExpectSlot.
    for (uint32_t i = 0; i < entries.size(); i++) ExpectSlot(i, entries[i]);
}

void GuardedTable::ExpectModel(const ReferenceTable &model)
{
    ExpectTable(model.Capacity(), model.Entries());
}

void GuardedTable::ExpectSlot(uint32_t i, const RANGE_ENTRY &entry)
{
    size_t w = Word(i);
    expected_[w + offsetof(RANGE_ENTRY, Start) / sizeof(uint32_t)] = entry.Start;
    expected_[w + offsetof(RANGE_ENTRY, End) / sizeof(uint32_t)] = entry.End;
    expected_[w + offsetof(RANGE_ENTRY, Id) / sizeof(uint32_t)] = entry.Id;
}

std::string GuardedTable::Difference() const
{
    size_t word = 0;
    while (word < size_ && words_[word] == expected_[word]) word++;
    if (word == size_) return {};
    static const char *const fields[] = {"Start", "End", "Id"};
    std::ostringstream out;
    // The leading guard can be one word longer than GuardWords, but the trailing guard is always
    // exactly GuardWords long.
    if (word < guard_ || word >= size_ - GuardWords) {
        out << "guard word " << word;
    } else if (word < Word(0)) {
        out << (word - guard_ == offsetof(RANGE_TABLE, Capacity) / sizeof(uint32_t) ? "Capacity" : "Count");
    } else {
        // With EntryWords 3, word Word(0) + 4 gives slotWord 4, which names slot 1 and field End.
        size_t slotWord = word - Word(0);
        out << "slot " << slotWord / EntryWords << " " << fields[slotWord % EntryWords];
    }
    out << ": expected 0x" << std::hex << expected_[word] << ", found 0x" << words_[word];
    return out.str();
}
