// emulated_test: runs the range-table routines of one built image on an
// emulated CPU and reports, in the binary checks' style, every way they
// differ from the reference model or break the rules of kernel code.
//
// Usage: emulated_test IMAGE-DIR --stack-budget BYTES [--operations N]
//                      [--seed N] [--corpus DIR] [--figures] [--expect ID...]
//   IMAGE-DIR: what extract_image.py took from the image.
//   --operations: calls the differential run makes at least (100000).
//   --corpus: inputs of the fuzzer, each run through the exerciser first.
//   --figures: print only the instruction counts, as a table row.
//   --expect: the image is meant to be faulty: pass exactly when these
//             findings, and no others, appear.
//
// Findings: behaviour, outside-block, slot-past-count, stack-budget,
// code-outside-page, not-restored, lookup-steps, move-order, coverage,
// emulation-fault, runaway. What the code may execute at all is the static
// check's (tests/binary/kernel_code_policy.py), run on every image that runs
// here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console_scenario.h"
#include "emulator.h"
#include "reference_table.h"
#include "table_exerciser.h"

namespace {

// Fill for every storage word the routines have not written, so a stray or missing write shows as
// a word that differs from this pattern or from the zero Initialize leaves.
const uint32_t FreshWord = 0xA5A5A5A5u;

// A table in the runner's own storage, with guard bytes on both sides,
// driven through the emulated routines.
class GuardedTable {
public:
    // Guard words, the two header words (Capacity and Count), three words per slot and Guard words
    // again, all fresh; size_t{slots} widens before the multiplication, so a large slot count
    // cannot overflow 32 bits.
    explicit GuardedTable(uint32_t slots) : words_(Guard + 2 + 3 * size_t{slots} + Guard, FreshWord) {}

    // The header starts right after the leading guard words.
    RANGE_TABLE *Table() { return reinterpret_cast<RANGE_TABLE *>(&words_[Guard]); }
    // Reads through the table's own Entries, so it shows whatever the routines last stored in slot
    // i.
    const RANGE_ENTRY &Slot(uint32_t i) { return Table()->Entries[i]; }
    const std::vector<uint32_t> &Words() const { return words_; }

    // The words a table of the model's entries holds, slots past Count zero
    // as Initialize left them, and the guards and slots past Capacity fresh.
    std::vector<uint32_t> Expected(const ReferenceTable &model) const
    {
        // Starts all fresh, zeroes Capacity slots after the two header words, then lets the model
        // write the header and its entries over them. Guards and slots past Capacity stay fresh:
        // with 8 slots and Capacity 5, slots 5 to 7 must still hold FreshWord.
        std::vector<uint32_t> expected(words_.size(), FreshWord);
        std::fill_n(expected.begin() + Guard + 2, 3 * size_t{model.Capacity()}, 0);
        model.WriteWords(&expected[Guard]);
        return expected;
    }

private:
    // Four bytes to a word.
    static const size_t Guard = EmulatedRoutines::GuardBytes / 4;
    std::vector<uint32_t> words_;
};

// Drives every phase of the test through one emulator, filing each wrong result under behaviour;
// the emulator files its own findings during the same calls.
class Run {
public:
    Run(Emulator &emulator, Findings &findings) : emulator_(emulator), findings_(findings), routines_(emulator) {}

    void Expect(bool ok, const std::string &what)
    {
        if (!ok) findings_.Add("behaviour", what);
    }

    // Compared as 64-bit signed values, so int32_t results and unsigned positions compare without
    // wrapping.
    void ExpectEqual(int64_t actual, int64_t expected, const std::string &what)
    {
        Expect(actual == expected,
               what + " returned " + std::to_string(actual) + ", expected " + std::to_string(expected));
    }

    // Walks the whole storage, guards included, and reports only the first differing word, so one
    // wrong move does not flood the findings.
    void ExpectWords(GuardedTable &t, const std::vector<uint32_t> &expected, const std::string &what)
    {
        const std::vector<uint32_t> &words = t.Words();
        for (size_t i = 0; i < words.size(); i++) {
            if (words[i] != expected[i]) {
                std::ostringstream out;
                // The labels take words 4 and 5 as the header, the words right after the leading
                // guard.
                out << what << ": storage word " << i << " (" << (i < 4 ? "guard before the table" : i == 4 ? "Capacity"
                                                                        : i == 5 ? "Count" : "slot or guard")
                    << ") holds 0x" << std::hex << words[i] << ", expected 0x" << expected[i];
                findings_.Add("behaviour", out.str());
                return;
            }
        }
    }

    // The console's scenario and the routines' edge cases, each with the
    // results and the table contents it must leave.
    void EdgeCases()
    {
        RangeTableRoutines &r = routines_;
        {
            // The console's scenario, from its one statement.
            GuardedTable t(ScenarioCalls[0].arguments[0]);
            // The model replays the same calls, so the final storage can be derived from it
            // instead of written out.
            ReferenceTable model;
            for (const ScenarioCall &call : ScenarioCalls) {
                const uint32_t *a = call.arguments;
                switch (call.routine) {
                case ScenarioRoutine::RangeTableInitialize:
                    r.Initialize(t.Table(), a[0]);
                    model.Initialize(a[0]);
                    break;
                case ScenarioRoutine::RangeTableInsert:
                    ExpectEqual(r.Insert(t.Table(), a[0], a[1]), call.result, "scenario: Insert");
                    model.Insert(a[0], a[1]);
                    break;
                case ScenarioRoutine::RangeTableFind:
                    ExpectEqual(r.Find(t.Table(), a[0]), call.result, "scenario: Find");
                    break;
                }
            }
            // Checks the model against the table the scenario states, telling a wrong expectation
            // apart from a wrong routine.
            Expect(model.Entries() == std::vector<RANGE_ENTRY>(std::begin(ScenarioTable), std::end(ScenarioTable)),
                   "scenario: the reference model leaves another table than the scenario states");
            ExpectWords(t, t.Expected(model), "scenario: the table after it");
        }
        {
            GuardedTable t(2);
            r.Initialize(t.Table(), 2);
            // Find on an empty table must give -2, apart from the -1 of a value not held.
            ExpectEqual(r.Find(t.Table(), 0), -2, "empty table: Find(0)");
            ExpectEqual(r.FindInsertPosition(t.Table()), 0, "empty table: FindInsertPosition");
            // Append returns the slot it filled, here 0.
            ExpectEqual(r.Append(t.Table(), 7, 1), 0, "one entry: Append(7, 1)");
            // With one entry, that entry is FindInsertPosition's key and sorts among no others, so
            // the position is 0.
            ExpectEqual(r.FindInsertPosition(t.Table()), 0, "one entry: FindInsertPosition");
        }
        {
            // One slot of storage but Capacity 0: slot 0 must stay fresh, showing that neither
            // Initialize nor the refused adds touched it.
            GuardedTable t(1);
            r.Initialize(t.Table(), 0);
            ReferenceTable model;
            model.Initialize(0);
            // With no room, a nonzero length gets 0, while a zero length gets -1 whatever the
            // room; the two refusals are distinct results.
            ExpectEqual(r.Insert(t.Table(), 1, 1), 0, "capacity 0: Insert(1, 1)");
            ExpectEqual(r.Append(t.Table(), 1, 1), 0, "capacity 0: Append(1, 1)");
            ExpectEqual(r.Insert(t.Table(), 1, 0), -1, "capacity 0: Insert(1, 0)");
            ExpectEqual(r.Append(t.Table(), 1, 0), -1, "capacity 0: Append(1, 0)");
            ExpectWords(t, t.Expected(model), "capacity 0: the storage, slot 0 untouched");
        }
        {
            GuardedTable t(3);
            ReferenceTable model;
            model.Initialize(3);
            r.Initialize(t.Table(), 3);
            // Inserted out of order, so later insertions must move entries; each position must
            // match the model's.
            for (uint32_t start : {30u, 10u, 20u}) {
                ExpectEqual(r.Insert(t.Table(), start, 5), model.Insert(start, 5), "filling: Insert");
            }
            // Once full, Insert and Append of a valid range return 0, and the storage must stay
            // exactly as the model has it.
            ExpectEqual(r.Insert(t.Table(), 5, 1), 0, "full table: Insert(5, 1)");
            ExpectEqual(r.Append(t.Table(), 5, 1), 0, "full table: Append(5, 1)");
            ExpectEqual(r.Insert(t.Table(), 5, 0), -1, "full table: Insert(5, 0)");
            ExpectWords(t, t.Expected(model), "full table: unchanged");
        }
        {
            GuardedTable t(6);
            r.Initialize(t.Table(), 6);
            ExpectEqual(r.Insert(t.Table(), 10, 5), 0, "equal ranges: Insert(10, 5)");
            // An equal range goes after the entries equal to it: the second (10, 5) lands at 1,
            // and the third at 2, after both and before (20, 5).
            ExpectEqual(r.Insert(t.Table(), 10, 5), 1, "equal ranges: second Insert(10, 5)");
            ExpectEqual(r.Insert(t.Table(), 20, 5), 2, "equal ranges: Insert(20, 5)");
            ExpectEqual(r.Insert(t.Table(), 10, 5), 2, "equal ranges: third Insert(10, 5) goes after the others");
            // The Id is the slot Append would use, Count before the insertion: 3 here, since three
            // entries were held.
            ExpectEqual(t.Slot(2).Id, 3, "equal ranges: the third's Id, its append slot,");
            ExpectEqual(r.Insert(t.Table(), 1, 1), 0, "before all: Insert(1, 1)");
            // Before Insert(1, 1) the slots hold Ids 0, 1 and 3 (the equal ranges) and 2 (20, 5);
            // the new entry takes Id 4 at slot 0 and pushes the rest up by one.
            const uint32_t ids[] = {4, 0, 1, 3, 2};
            for (uint32_t i = 0; i < 5; i++) {
                ExpectEqual(t.Slot(i).Id, ids[i], "before all: slot " + std::to_string(i) + "'s Id");
            }
        }
        {
            // A range passing 0xFFFFFFFF is refused like a zero length; one
            // ending there is stored.
            GuardedTable t(4);
            ReferenceTable model;
            model.Initialize(4);
            r.Initialize(t.Table(), 4);
            // 0xFFFFFFF0 + 0x20 passes the top, so End would wrap below Start; so do 0xFFFFFFFF +
            // 2 and 2 + 0xFFFFFFFF.
            ExpectEqual(r.Insert(t.Table(), 0xFFFFFFF0u, 0x20), -1, "wrapping range: Insert(0xFFFFFFF0, 0x20)");
            ExpectEqual(r.Append(t.Table(), 0xFFFFFFF0u, 0x20), -1, "wrapping range: Append(0xFFFFFFF0, 0x20)");
            ExpectEqual(r.Insert(t.Table(), 0xFFFFFFFFu, 2), -1, "wrapping range: Insert(0xFFFFFFFF, 2)");
            ExpectEqual(r.Insert(t.Table(), 2, 0xFFFFFFFFu), -1, "wrapping range: Insert(2, 0xFFFFFFFF)");
            ExpectWords(t, t.Expected(model), "wrapping ranges: nothing stored");
            // 0xFFFFFFF0 + 0x10 - 1 is exactly 0xFFFFFFFF, so that range is stored at slot 0; (0,
            // 0xFFFFFFFF) ends at 0xFFFFFFFE and sorts before it, moving it to slot 1, which
            // Find(0xFFFFFFFF) must then return.
            ExpectEqual(r.Insert(t.Table(), 0xFFFFFFF0u, 0x10), 0, "range ending at the top: Insert(0xFFFFFFF0, 0x10)");
            ExpectEqual(r.Insert(t.Table(), 0, 0xFFFFFFFFu), 0, "range from 0: Insert(0, 0xFFFFFFFF)");
            ExpectEqual(r.Find(t.Table(), 0xFFFFFFFFu), 1, "range ending at the top: Find(0xFFFFFFFF)");
        }
        {
            // Values at and above 0x80000000 are large unsigned numbers.
            GuardedTable t(4);
            r.Initialize(t.Table(), 4);
            // Compared as signed, 0x80000000 would sort below 5; in unsigned order the slots end
            // as 5, 0x80000000 and 0xFFFFFF00, which these results require.
            ExpectEqual(r.Insert(t.Table(), 0x80000000u, 0x10), 0, "high values: Insert(0x80000000, 0x10)");
            ExpectEqual(r.Insert(t.Table(), 5, 1), 0, "high values: Insert(5, 1)");
            ExpectEqual(r.Insert(t.Table(), 0xFFFFFF00u, 0x100), 2, "high values: Insert(0xFFFFFF00, 0x100)");
            ExpectEqual(r.Find(t.Table(), 0x80000005u), 1, "high values: Find(0x80000005)");
            ExpectEqual(r.Find(t.Table(), 0xFFFFFFFFu), 2, "high values: Find(0xFFFFFFFF)");
            ExpectEqual(r.Find(t.Table(), 0x7FFFFFFFu), -1, "high values: Find(0x7FFFFFFF)");
            // CompareValue gives -1 for a value below the entry, 0 from Start to End inclusive and
            // 1 above; Compare gives the sign of the first entry against the second.
            ExpectEqual(r.CompareValue(&t.Slot(1), 0x7FFFFFFFu), -1, "high values: RangeCompareValue below");
            ExpectEqual(r.CompareValue(&t.Slot(1), 0x8000000Fu), 0, "high values: RangeCompareValue at End");
            ExpectEqual(r.CompareValue(&t.Slot(1), 0x80000010u), 1, "high values: RangeCompareValue above");
            ExpectEqual(r.Compare(&t.Slot(1), &t.Slot(0)), 1, "high values: RangeCompare");
            ExpectEqual(r.Compare(&t.Slot(0), &t.Slot(2)), -1, "high values: RangeCompare, reversed");
            ExpectEqual(r.Compare(&t.Slot(2), &t.Slot(2)), 0, "high values: RangeCompare, itself");
        }
        {
            // RangeCompare: Start first, then End; Id plays no part.
            GuardedTable t(3);
            r.Initialize(t.Table(), 3);
            // The three appends hold 5 to 9, 5 to 7 and 5 to 9, the last with Id 2.
            for (uint32_t length : {5u, 3u, 5u}) r.Append(t.Table(), 5, length);
            ExpectEqual(r.Compare(&t.Slot(0), &t.Slot(1)), 1, "RangeCompare of equal Starts, the first End above");
            ExpectEqual(r.Compare(&t.Slot(1), &t.Slot(0)), -1, "RangeCompare of equal Starts, the first End below");
            ExpectEqual(r.Compare(&t.Slot(0), &t.Slot(2)), 0, "RangeCompare of equal ranges with other Ids");
        }
        {
            // Initialize zeroes exactly Capacity slots.
            GuardedTable t(8);
            // Eight slots of storage but Capacity 5: slots 5 to 7 must stay fresh.
            r.Initialize(t.Table(), 5);
            ReferenceTable model;
            model.Initialize(5);
            ExpectWords(t, t.Expected(model), "Initialize(5) on 8 slots");
            r.Initialize(t.Table(), 0);
            ExpectEqual(t.Table()->Capacity, 0, "Initialize(0): Capacity");
        }
        {
            // One entry: Start - 1, Start, End, End + 1; ends at 0 and at the
            // top, where Start - 1 or End + 1 wraps.
            struct Case {
                uint32_t start, length;
                // Find's answers for Start - 1, Start, End and End + 1, in that order.
                int32_t results[4];
            };
            const Case cases[] = {
                {100, 10, {-1, 0, 0, -1}},              // plain
                {0, 10, {-1, 0, 0, -1}},                // Start - 1 wraps to the top
                {0xFFFFFFF0u, 0x10, {-1, 0, 0, -1}},    // End + 1 wraps to 0
            };
            for (const Case &c : cases) {
                GuardedTable t(1);
                r.Initialize(t.Table(), 1);
                r.Insert(t.Table(), c.start, c.length);
                // uint32_t arithmetic wraps, so for Start 0 the first value is 0xFFFFFFFF and for
                // the top range End + 1 is 0; neither may match.
                uint32_t end = c.start + c.length - 1;
                const uint32_t values[] = {c.start - 1, c.start, end, end + 1};
                for (int i = 0; i < 4; i++) {
                    ExpectEqual(r.Find(t.Table(), values[i]), c.results[i],
                                "one entry from " + std::to_string(c.start) + ": Find(" + std::to_string(values[i]) +
                                    ")");
                }
            }
        }
        {
            // Appended out of order.
            GuardedTable t(4);
            r.Initialize(t.Table(), 4);
            // The appends leave 50, 10, 30 unsorted; the expected results are where the bisection
            // ends, so Find(55) misses though slot 0 holds 50 to 59.
            for (uint32_t start : {50u, 10u, 30u}) r.Append(t.Table(), start, 10);
            ExpectEqual(r.FindInsertPosition(t.Table()), 2, "unsorted appends: FindInsertPosition");
            ExpectEqual(r.Find(t.Table(), 55), -1, "unsorted appends: Find(55)");
            // Overlapping entries: the bisection probes entry 1, then 2.
            r.Initialize(t.Table(), 4);
            // Start 0 gets length 101, covering 0 to 100; the others get 11, covering 10 to 20 and
            // 30 to 40.
            for (uint32_t start : {0u, 10u, 30u}) r.Append(t.Table(), start, start == 0 ? 101 : 11);
            ExpectEqual(r.Find(t.Table(), 50), -1, "overlapping {0, 100}, {10, 20}, {30, 40}: Find(50)");
            ExpectEqual(r.Compare(&t.Slot(1), &t.Slot(1)), 0, "RangeCompare of an entry with itself");
        }
        {
            // Count past what a signed result can index: -1 at once.
            RANGE_TABLE header = {0x80000001u, 0x80000001u};
            // Only the header is written; the block size is computed in 64 bits so it does not
            // wrap, and the lookup-steps check skips a Count above 0x80000000.
            emulator_.Write(TableAddress, &header, sizeof header);
            ExpectEqual(static_cast<int32_t>(emulator_.CallOnTable(Routine::Find, RANGE_TABLE_SIZE(uint64_t{0x80000001u}), 5)),
                        -1, "Count 0x80000001: Find(5)");
        }
    }

    // The exerciser, on the fuzzer's corpus and then on seeded random
    // inputs until the calls reach the goal.
    uint64_t Exercise(const std::string &corpus, uint64_t operations, uint32_t seed)
    {
        // Counts corpus files and random inputs alike; random inputs are named by it.
        uint64_t inputs = 0;
        auto exercise = [&](const std::vector<uint8_t> &input, const std::string &name) {
            std::string failure = ExerciseRangeTable(input.data(), input.size(), routines_);
            if (!failure.empty()) findings_.Add("behaviour", name + ": " + failure);
            inputs++;
        };
        if (!corpus.empty()) {
            DIR *dir = opendir(corpus.c_str());
            if (!dir) throw std::runtime_error(corpus + ": cannot be read");
            // Names starting with a dot are skipped, covering . and .. as well as hidden files.
            while (dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream f(corpus + "/" + e->d_name, std::ios::binary);
                // The whole file as bytes; a file that cannot be opened gives an empty input.
                std::vector<uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                exercise(input, std::string("corpus ") + e->d_name);
            }
            closedir(dir);
        }
        std::mt19937 generator(seed);
        auto random = [&] { return static_cast<uint32_t>(generator()); };
        // The goal counts emulated calls, not inputs, since one input makes a varying number of
        // calls; the input under way always finishes, so the total can pass the goal.
        uint64_t goal = emulator_.Calls() + operations;
        while (emulator_.Calls() < goal) {
            // 1 to 512 random bytes per input.
            std::vector<uint8_t> input(1 + random() % 512);
            for (uint8_t &b : input) b = static_cast<uint8_t>(random());
            // Half of the tables 8-byte aligned, half only 4-byte aligned,
            // as RANGE_TABLE needs.
            emulator_.PlaceTables(inputs % 2 ? 4 : 0);
            exercise(input, "random input " + std::to_string(inputs));
        }
        // Puts the tables back at offset 0 for the phases that follow.
        emulator_.PlaceTables(0);
        return inputs;
    }

    // Tables of a few thousand entries against the reference model, the
    // whole storage compared after every call: one built by insertions
    // until full and past it, one appended unsorted.
    void LargeTables(uint32_t seed)
    {
        // Seeded from the same --seed as Exercise, so the run repeats exactly from that option
        // alone.
        std::mt19937 generator(seed);
        auto random = [&] { return static_cast<uint32_t>(generator()); };
        for (bool sorted : {true, false}) {
            uint32_t capacity = sorted ? 3000 : 2000;
            GuardedTable t(capacity);
            ReferenceTable model;
            RangeTableRoutines &r = routines_;
            r.Initialize(t.Table(), capacity);
            model.Initialize(capacity);
            std::string name = sorted ? "large sorted table" : "large appended table";
            // Three steps of every four add an entry and the fourth looks up, for capacity + 200
            // steps in all.
            for (uint32_t step = 0; step < capacity + 200; step++) {
                // The length is 1 to 0x10000, never zero; a Start near the top can still make the
                // range wrap, and the model must refuse it alike.
                uint32_t start = random(), length = 1 + random() % 0x10000;
                std::string what = name + ", step " + std::to_string(step);
                switch (step % 4) {
                case 0:
                case 1:
                case 2:
                    if (sorted) {
                        ExpectEqual(r.Insert(t.Table(), start, length), model.Insert(start, length),
                                    what + ": Insert");
                    } else {
                        ExpectEqual(r.Append(t.Table(), start, length), model.Append(start, length),
                                    what + ": Append");
                    }
                    break;
                default: {
                    // With entries held, about half the lookups use a held Start and the others
                    // the random Start.
                    uint32_t value = model.Entries().empty() || random() % 2
                                         ? start
                                         : model.Entries()[random() % model.Entries().size()].Start;
                    ExpectEqual(r.Find(t.Table(), value), model.Find(value), what + ": Find");
                    ExpectEqual(r.FindInsertPosition(t.Table()), model.FindInsertPosition(),
                                what + ": FindInsertPosition");
                }
                }
                // The whole storage, guards included, is compared after each step.
                ExpectWords(t, t.Expected(model), what);
            }
        }
    }

    // Entry i holds 16 i + 16 to 16 i + 23, for 2^20 + 1 entries.
    static const uint32_t Top = 1u << 20;

    // Writes all 2^20 + 1 entries right after the header at TableAddress, entry i with Id i and a
    // gap of eight values before the next; the header is left to the caller, and the host copy is
    // kept for restoring slots.
    std::vector<RANGE_ENTRY> LayOutEntries()
    {
        std::vector<RANGE_ENTRY> entries(Top + 1);
        for (uint32_t i = 0; i <= Top; i++) entries[i] = {16 * i + 16, 16 * i + 23, i};
        emulator_.Write(TableAddress + 8, entries.data(), entries.size() * sizeof(RANGE_ENTRY));
        return entries;
    }

    // Lookups and insertions at Count from 1 to 2^20: the emulator judges
    // the steps of every call; here the results are checked.
    void Steps()
    {
        const uint32_t top = Top;
        std::vector<RANGE_ENTRY> entries = LayOutEntries();
        std::vector<uint32_t> counts;
        for (uint32_t k = 0; k <= 20; k++) {
            // Counts just below, at and above each power of two, rising and without repeats: 1, 2,
            // 3, 4, 5, 7, 8, 9, 15, 16, 17 and so on up to 2^20; 0 and 2^20 + 1 are dropped.
            for (uint32_t c : {(1u << k) - 1, 1u << k, (1u << k) + 1}) {
                if (c >= 1 && c <= top && (counts.empty() || counts.back() < c)) counts.push_back(c);
            }
        }
        // One block covers all 2^20 + 1 slots, so every lookup gets the same bounds whatever Count
        // is; reads past Count are left to the emulator's slot-past-count check.
        const uint64_t block = RANGE_TABLE_SIZE(uint64_t{top} + 1);
        for (uint32_t count : counts) {
            // Capacity top + 1 with a varying Count; the slots stay as laid out.
            RANGE_TABLE header = {top + 1, count};
            emulator_.Write(TableAddress, &header, sizeof header);
            std::string at = " at Count " + std::to_string(count);
            for (uint32_t i : {0u, count / 3, count / 2, count - 1}) {
                // 16 i + 20 lies inside entry i (16 i + 16 to 16 i + 23), 16 i + 26 in the gap
                // before entry i + 1 at 16 i + 32, and 3 below entry 0.
                ExpectEqual(static_cast<int32_t>(emulator_.CallOnTable(Routine::Find, block, 16 * i + 20)),
                            static_cast<int32_t>(i), "Find of entry " + std::to_string(i) + at);
                ExpectEqual(static_cast<int32_t>(emulator_.CallOnTable(Routine::Find, block, 16 * i + 26)), -1,
                            "Find between entries" + at);
            }
            ExpectEqual(static_cast<int32_t>(emulator_.CallOnTable(Routine::Find, block, 3)), -1, "Find below" + at);
            // FindInsertPosition with its key, the last entry, sorting
            // first, among the others, and last.
            RANGE_ENTRY saved = entries[count - 1];
            for (uint32_t pos : {0u, count / 2, count - 1}) {
                // The key 16 pos + 8 to 16 pos + 8 sorts after entry pos - 1, which ends at 16 pos
                // + 7, and before entry pos, so its position is pos; at Count 1 the key stands
                // alone and the answer is 0.
                RANGE_ENTRY key = {16 * pos + 8, 16 * pos + 8, 0};
                emulator_.Write(TableAddress + 8 + 12 * uint64_t{count - 1}, &key, sizeof key);
                ExpectEqual(emulator_.CallOnTable(Routine::FindInsertPosition, block), count == 1 ? 0 : pos,
                            "FindInsertPosition of a key for " + std::to_string(pos) + at);
            }
            // Restores the slot the keys overwrote, so the next Count sees the layout intact.
            emulator_.Write(TableAddress + 8 + 12 * uint64_t{count - 1}, &saved, sizeof saved);
        }
        // Insertions at the front, the middle and the end of tables up to
        // 2^16 entries, each with room for one more.
        for (uint32_t count : counts) {
            // counts rises, so the first count past 2^16 ends the loop.
            if (count > (1u << 16)) break;
            for (uint32_t pos : {0u, count / 2, count}) {
                // Capacity count + 1 leaves room for one entry; the slots, the free one included,
                // are rewritten before each Insert because each Insert shifts them.
                RANGE_TABLE header = {count + 1, count};
                emulator_.Write(TableAddress, &header, sizeof header);
                emulator_.Write(TableAddress + 8, entries.data(), (count + 1) * sizeof(RANGE_ENTRY));
                // The one-value range 16 pos + 8 falls before entry pos, so Insert must return
                // pos; pos equal to Count puts it after every entry.
                ExpectEqual(static_cast<int32_t>(emulator_.CallOnTable(Routine::Insert, RANGE_TABLE_SIZE(uint64_t{count} + 1),
                                                                        16 * pos + 8, 1)),
                            pos, "Insert at " + std::to_string(pos) + " at Count " + std::to_string(count));
            }
        }
        // Undoes the insertions' shifts, so the layout is again as LayOutEntries left it.
        emulator_.Write(TableAddress + 8, entries.data(), entries.size() * sizeof(RANGE_ENTRY));
    }

    // Instructions per Find, the mean of 1024 lookups of held values spread
    // evenly, at 10, 10^3 and 10^6 entries; and per entry moved by Insert,
    // from insertions at the front of 1000 and 2000 entries.
    std::vector<double> Figures()
    {
        LayOutEntries();
        std::vector<double> figures;
        for (uint32_t count : {10u, 1000u, 1000000u}) {
            RANGE_TABLE header = {(1u << 20) + 1, count};
            emulator_.Write(TableAddress, &header, sizeof header);
            uint64_t total = 0;
            for (uint32_t j = 0; j < 1024; j++) {
                // j * count / 1024 in 64 bits spreads the lookups evenly: at 10 entries several
                // lookups share an entry, at 10^6 they lie about 977 entries apart.
                uint32_t i = static_cast<uint32_t>(uint64_t{j} * count / 1024);
                emulator_.CallOnTable(Routine::Find, RANGE_TABLE_SIZE(uint64_t{header.Capacity}), 16 * i + 20);
                total += emulator_.LastInstructions();
            }
            figures.push_back(static_cast<double>(total) / 1024);
        }
        uint64_t instructions[2];
        for (uint32_t n : {0u, 1u}) {
            uint32_t count = 1000 * (n + 1);
            RANGE_TABLE header = {count + 1, count};
            emulator_.Write(TableAddress, &header, sizeof header);
            // The range 1 to 1 ends below entry 0's Start of 16, so Insert puts it at the front.
            emulator_.CallOnTable(Routine::Insert, RANGE_TABLE_SIZE(uint64_t{count} + 1), 1, 1);
            instructions[n] = emulator_.LastInstructions();
        }
        // The difference cancels the work both insertions share and is spread over the 1000
        // entries between their Counts.
        figures.push_back(static_cast<double>(instructions[1] - instructions[0]) / 1000);
        return figures;
    }

private:
    Emulator &emulator_;
    Findings &findings_;
    EmulatedRoutines routines_;
};

// Exit status 2 marks a usage error, as it does an exception in main.
[[noreturn]] void Usage(const std::string &message)
{
    std::cerr << "emulated_test: " << message
              << "\nusage: emulated_test IMAGE-DIR --stack-budget BYTES [--operations N] [--seed N]"
                 " [--corpus DIR] [--figures] [--expect ID...]\n";
    std::exit(2);
}

uint64_t Number(const char *text, const char *option)
{
    char *end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal; empty text or any trailing character is
    // refused.
    unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end) Usage(std::string(option) + " takes a number, not " + text);
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    std::string directory, corpus;
    // Defaults when the options are absent; a budget of 0 counts as absent and is refused below.
    uint64_t budget = 0, operations = 100000, seed = 18;
    bool figures = false, expecting = false;
    std::set<std::string> expect;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, stopping with a usage error when there is
        // none.
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--stack-budget") budget = Number(next(), "--stack-budget");
        else if (a == "--operations") operations = Number(next(), "--operations");
        else if (a == "--seed") seed = Number(next(), "--seed");
        else if (a == "--corpus") corpus = next();
        else if (a == "--figures") figures = true;
        else if (a == "--expect") {
            // --expect takes every following argument up to the next one starting with --; given
            // twice, its ids add up.
            expecting = true;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) expect.insert(argv[++i]);
            if (expect.empty()) Usage("--expect needs at least one finding");
        } else if (a.rfind("--", 0) == 0) Usage("unknown option " + a);
        else if (directory.empty()) directory = a;
        else Usage("one image directory only");
    }
    if (directory.empty()) Usage("no image directory");
    if (budget == 0) Usage("no --stack-budget");

    try {
        // Any failure to load, map or emulate throws and ends in exit status 2.
        ImageFiles image = LoadImageFiles(directory);
        Findings findings;
        Emulator emulator(image, static_cast<uint32_t>(budget), findings);
        Run run(emulator, findings);
        // In figures mode only Figures runs, with whatever findings its calls raise; the status is
        // 1 if there are any.
        if (figures) {
            std::vector<double> f = run.Figures();
            std::cout << std::fixed << std::setprecision(1) << "| " << image.name << " | " << f[0] << " | " << f[1]
                      << " | " << f[2] << " | " << f[3] << " |\n";
            findings.Print(image.name);
            return findings.Empty() ? 0 : 1;
        }
        // Each Calls() snapshot after a phase splits the total by phase; coverage is taken last,
        // so it counts every call made.
        auto started = std::chrono::steady_clock::now();
        run.EdgeCases();
        uint64_t edgeCases = emulator.Calls();
        uint64_t inputs = run.Exercise(corpus, operations, static_cast<uint32_t>(seed));
        uint64_t exercised = emulator.Calls();
        run.LargeTables(static_cast<uint32_t>(seed));
        uint64_t differential = emulator.Calls();
        run.Steps();
        std::vector<double> f = run.Figures();
        // ReportCoverage adds its coverage findings, so it must run before the findings are
        // printed and their ids read.
        std::string coverage = emulator.ReportCoverage();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        const std::string &name = image.name;
        std::cout << std::fixed << std::setprecision(1);
        std::cout << name << ": " << emulator.Calls() << " calls: " << edgeCases << " in the edge cases, "
                  << exercised - edgeCases << " from " << inputs << " inputs of the exerciser, "
                  << differential - exercised << " on large tables, " << emulator.Calls() - differential
                  << " counting steps; " << seconds << " s\n";
        std::cout << name << ": coverage " << coverage << "\n";
        std::cout << name << ": deepest stack " << emulator.DeepestStack() << " bytes below the caller's stack pointer"
                  << " (budget " << budget << ")\n";
        std::cout << name << ": instructions per Find at 10, 10^3, 10^6 entries: " << f[0] << ", " << f[1] << ", "
                  << f[2] << "; per entry Insert moves: " << f[3] << "\n";
        findings.Print(name);
        std::set<std::string> found = findings.Ids();
        auto joined = [](const std::set<std::string> &ids) {
            std::string s;
            for (const std::string &id : ids) s += (s.empty() ? "" : " ") + id;
            return s.empty() ? std::string("nothing") : s;
        };
        // With --expect the run passes exactly when the set of ids matches, however often each
        // appeared.
        if (expecting) {
            if (found == expect) {
                std::cout << name << ": found exactly the expected " << joined(expect) << "\n";
                return 0;
            }
            std::cout << name << ": expected " << joined(expect) << ", found " << joined(found) << "\n";
            return 1;
        }
        if (found.empty()) std::cout << name << ": the emulated routines match the reference model and keep every rule\n";
        // Any finding at all, without --expect, gives status 1.
        return found.empty() ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "emulated_test: " << e.what() << "\n";
        return 2;
    }
}
