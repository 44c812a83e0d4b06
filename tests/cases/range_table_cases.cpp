// The routines' tests, each stated once: the edge cases as a table of
// calls with their results and the storage they leave, the comparisons as
// tables, the differential runs against the reference model, lookups at up
// to 2^20 entries and insertions at up to 2^16. Every test runs through
// TestedRoutines(), so natively and on every emulated image alike.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console_scenario.h"
#include "guarded_table.h"
#include "range_table.h"
#include "range_table_cases.h"
#include "reference_table.h"
#include "table_exerciser.h"

namespace {

enum class Call { Initialize, Insert, Append, Find, FindInsertPosition, Compare, CompareValue };

struct Step {
    Call call;
    uint32_t a; // a capacity, a start, a value to find, or a slot
    uint32_t b; // a length, a value, or the other slot
    int64_t result;
};

Step Initialize(uint32_t capacity) { return {Call::Initialize, capacity, 0, 0}; }
Step Insert(uint32_t start, uint32_t length, int64_t result) { return {Call::Insert, start, length, result}; }
Step Append(uint32_t start, uint32_t length, int64_t result) { return {Call::Append, start, length, result}; }
Step Find(uint32_t value, int64_t result) { return {Call::Find, value, 0, result}; }
Step FindInsertPosition(int64_t result) { return {Call::FindInsertPosition, 0, 0, result}; }
// RangeCompare and RangeCompareValue on the table's own slots.
Step Compare(uint32_t slot, uint32_t other, int64_t result) { return {Call::Compare, slot, other, result}; }
Step CompareValue(uint32_t slot, uint32_t value, int64_t result) { return {Call::CompareValue, slot, value, result}; }

// RangeTableInitialize(capacity) first, then the steps. Afterwards the
// table holds entries, in order, with its last Capacity; slots from Count
// to the largest capacity initialised are zero, except those past the last
// Capacity that earlier calls filled (beyond, from slot Capacity on); no
// other byte of the storage, three slots larger, is written.
struct TableCase {
    const char *why;
    uint32_t capacity;
    std::vector<Step> steps;
    std::vector<RANGE_ENTRY> entries;
    std::vector<RANGE_ENTRY> beyond = {};
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.why;
}

const uint32_t Top = 0xFFFFFFFFu;

// The console's scenario as its one statement gives it. Every entry it
// leaves holds 3; the bisection probes entry 1 first.
TableCase ScenarioCase()
{
    TableCase c = {"the console's scenario", 0, {}, {std::begin(ScenarioTable), std::end(ScenarioTable)}};
    for (const ScenarioCall &call : ScenarioCalls) {
        const uint32_t *a = call.arguments;
        switch (call.routine) {
        case ScenarioRoutine::RangeTableInitialize: c.capacity = a[0]; break;
        case ScenarioRoutine::RangeTableInsert: c.steps.push_back(Insert(a[0], a[1], call.result)); break;
        case ScenarioRoutine::RangeTableFind: c.steps.push_back(Find(a[0], call.result)); break;
        }
    }
    return c;
}

const std::vector<TableCase> TableCases = {
    ScenarioCase(),
    {"empty table, then one appended entry: insert position 0 both times", 2,
     {Find(0, -2), Find(Top, -2), FindInsertPosition(0), Append(7, 1, 0), FindInsertPosition(0)},
     {{7, 7, 0}}},
    {"one entry: insert position is 0", 4,
     {Insert(5, 1, 0), FindInsertPosition(0)},
     {{5, 5, 0}}},
    {"capacity 0 is always full, yet a zero length is still -1", 0,
     {Insert(1, 1, 0), Append(1, 1, 0), Insert(1, 0, -1), Append(1, 0, -1), Find(1, -2)},
     {}},
    {"full table: nothing changes", 2,
     {Insert(10, 5, 0), Insert(0, 5, 0), Insert(20, 1, 0), Insert(5, 1, 0), Append(5, 1, 0),
      Insert(20, 0, -1)}, // the length test comes first
     {{0, 4, 1}, {10, 14, 0}}},
    {"zero length", 4,
     {Insert(7, 0, -1), Append(7, 0, -1), Find(7, -2)},
     {}},
    {"ranges passing 0xFFFFFFFF are refused like a zero length", 4,
     {Insert(0xFFFFFFF0u, 0x20, -1), Append(0xFFFFFFF0u, 0x20, -1),
      Insert(Top, 2, -1), Insert(2, Top, -1), Insert(Top, Top, -1)},
     {}},
    {"ranges ending exactly at 0xFFFFFFFF are stored", 4,
     {Insert(Top, 1, 0), Insert(1, Top, 0), Insert(0, Top, 0),
      Find(Top, 1), Find(0, 0)}, // 2 holds Top too; 1 is probed first
     {{0, Top - 1, 2}, {1, Top, 1}, {Top, Top, 0}}},
    {"a refused range on a full table is -1, not 0", 1,
     {Insert(1, 1, 0), Insert(Top, 2, -1)},
     {{1, 1, 0}}},
    {"equal ranges stay in the order they were added", 8,
     {Insert(5, 5, 0), Insert(9, 1, 1), Insert(5, 5, 1), Insert(5, 5, 2),
      FindInsertPosition(3)},
     {{5, 9, 0}, {5, 9, 2}, {5, 9, 3}, {9, 9, 1}}},
    {"a range that sorts first moves every entry up", 8,
     {Insert(10, 1, 0), Insert(20, 1, 1), Insert(30, 1, 2), Insert(1, 1, 0)},
     {{1, 1, 3}, {10, 10, 0}, {20, 20, 1}, {30, 30, 2}}},
    {"equal ranges, then one that sorts first: each keeps its append slot as Id", 6,
     {Insert(10, 5, 0), Insert(10, 5, 1), Insert(20, 5, 2), Insert(10, 5, 2), Insert(1, 1, 0)},
     {{1, 1, 4}, {10, 14, 0}, {10, 14, 1}, {10, 14, 3}, {20, 24, 2}}},
    {"same start sorts by end", 8,
     {Insert(5, 10, 0), Insert(5, 2, 0), Insert(5, 20, 2)},
     {{5, 6, 1}, {5, 14, 0}, {5, 24, 2}}},
    {"unsigned order at and above 0x80000000", 8,
     {Insert(0x80000000u, 0x10, 0), Insert(0x7FFFFFF0u, 0x10, 0),
      Insert(0xFFFFFF00u, 0x100, 2),
      Find(0x7FFFFFFFu, 0), Find(0x80000000u, 1), Find(0x8000000Fu, 1),
      Find(0x80000010u, -1), Find(Top, 2), Find(0, -1),
      CompareValue(1, 0x7FFFFFFFu, -1), CompareValue(1, 0x8000000Fu, 0), CompareValue(1, 0x80000010u, 1),
      Compare(1, 0, 1), Compare(0, 2, -1), Compare(2, 2, 0)},
     {{0x7FFFFFF0u, 0x7FFFFFFFu, 1}, {0x80000000u, 0x8000000Fu, 0}, {0xFFFFFF00u, Top, 2}}},
    {"one entry: Start - 1, Start, End, End + 1", 1,
     {Insert(100, 100, 0), Find(99, -1), Find(100, 0), Find(199, 0), Find(200, -1)},
     {{100, 199, 0}}},
    {"one entry at 0: Start - 1 wraps to 0xFFFFFFFF", 1,
     {Insert(0, 10, 0), Find(Top, -1), Find(0, 0), Find(9, 0), Find(10, -1)},
     {{0, 9, 0}}},
    {"one entry ending at 0xFFFFFFFF: End + 1 wraps to 0", 1,
     {Insert(0xFFFFFFF0u, 0x10, 0), Find(0xFFFFFFEFu, -1), Find(0xFFFFFFF0u, 0),
      Find(Top, 0), Find(0, -1)},
     {{0xFFFFFFF0u, Top, 0}}},
    {"the whole value space but one", 1,
     {Insert(0, Top, 0), Find(0, 0), Find(Top - 1, 0), Find(Top, -1)},
     {{0, Top - 1, 0}}},
    {"overlap: the bisection can miss a holding entry", 4,
     {Insert(0, 101, 0), Insert(10, 11, 1), Insert(30, 11, 2),
      Find(50, -1), Find(5, 0), Find(35, 2), Compare(1, 1, 0)},
     {{0, 100, 0}, {10, 20, 1}, {30, 40, 2}}},
    {"appends stay unsorted", 4,
     {Append(50, 10, 0), Append(10, 10, 1), Append(30, 10, 2),
      FindInsertPosition(2),
      Find(55, -1)}, // entry 0 holds 55, but the bisection goes right
     {{50, 59, 0}, {10, 19, 1}, {30, 39, 2}}},
    {"Initialize empties a filled table and zeroes exactly its own slots", 6,
     {Insert(100, 1, 0), Insert(99, 1, 0), Insert(98, 1, 0), Insert(97, 1, 0), Insert(96, 1, 0),
      Insert(95, 1, 0), Initialize(4)},
     {},
     {{99, 99, 1}, {100, 100, 0}}}, // slots 4 and 5 are the table's no longer
    {"Initialize to capacity 0 writes the header alone", 5,
     {Initialize(0)},
     {},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
};

class RangeTableCases : public OnTheRoutines, public ::testing::WithParamInterface<TableCase> {
protected:
    static constexpr uint32_t SpareSlots = 3;

    int64_t Run(GuardedTable &storage, const Step &step)
    {
        RANGE_TABLE *table = storage.Table();
        switch (step.call) {
        case Call::Initialize: routines.Initialize(table, step.a); return 0;
        case Call::Insert: return routines.Insert(table, step.a, step.b);
        case Call::Append: return routines.Append(table, step.a, step.b);
        case Call::Find: return routines.Find(table, step.a);
        case Call::FindInsertPosition: return routines.FindInsertPosition(table);
        case Call::Compare: return routines.Compare(storage.Slot(step.a), storage.Slot(step.b));
        case Call::CompareValue: return routines.CompareValue(storage.Slot(step.a), step.b);
        }
        return INT64_MIN;
    }
};

TEST_P(RangeTableCases, ResultsAndStorage)
{
    const TableCase &c = GetParam();
    std::vector<Step> steps = c.steps;
    steps.insert(steps.begin(), Initialize(c.capacity));
    uint32_t slots = 0;
    for (const Step &step : steps) {
        if (step.call == Call::Initialize) slots = std::max(slots, step.a);
    }
    GuardedTable storage(routines, slots + SpareSlots);
    uint32_t capacity = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(Run(storage, steps[i]), steps[i].result) << "step " << i;
        if (steps[i].call == Call::Initialize) {
            capacity = steps[i].a;
            storage.ExpectInitialized(capacity);
        }
    }
    storage.ExpectTable(capacity, c.entries);
    for (uint32_t i = 0; i < c.beyond.size(); i++) storage.ExpectSlot(capacity + i, c.beyond[i]);
    EXPECT_EQ(storage.Difference(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RangeTableCases, ::testing::ValuesIn(TableCases),
                         [](const ::testing::TestParamInfo<TableCase> &test) {
                             std::string name = std::to_string(test.index) + "_";
                             for (const char *p = test.param.why; *p; p++) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

using RangeCompareTest = OnTheRoutines;

// Entries of any content, in the routines' storage.
RANGE_ENTRY *EntriesIn(RangeTableRoutines &routines, std::initializer_list<RANGE_ENTRY> entries)
{
    auto *slots = reinterpret_cast<RANGE_ENTRY *>(routines.TableWords(entries.size() * sizeof(RANGE_ENTRY) / sizeof(uint32_t)));
    std::copy(entries.begin(), entries.end(), slots);
    return slots;
}

TEST_F(RangeCompareTest, UnsignedOrderByStartThenEndIgnoringId)
{
    struct {
        RANGE_ENTRY a, b;
        int32_t result;
    } const cases[] = {
        {{1, 5, 0}, {2, 3, 0}, -1},               // start decides first
        {{2, 3, 0}, {1, 5, 0}, 1},
        {{1, 4, 0}, {1, 5, 0}, -1},               // then end
        {{1, 5, 0}, {1, 4, 0}, 1},
        {{1, 5, 7}, {1, 5, 3}, 0},                // Id plays no part
        {{0x7FFFFFFF, 0, 0}, {0x80000000, 0, 0}, -1}, // unsigned, not signed
        {{5, 0xFFFFFFFF, 0}, {5, 0x80000000, 0}, 1},
    };
    for (const auto &c : cases) {
        RANGE_ENTRY *e = EntriesIn(routines, {c.a, c.b});
        EXPECT_EQ(routines.Compare(&e[0], &e[1]), c.result) << c.a.Start << "," << c.a.End;
    }
}

using RangeCompareValueTest = OnTheRoutines;

TEST_F(RangeCompareValueTest, BothEndsIncludedUnsigned)
{
    const RANGE_ENTRY low = {10, 20, 0};
    const RANGE_ENTRY high = {0x80000000, 0xFFFFFFFF, 0};
    struct {
        const RANGE_ENTRY *entry;
        uint32_t value;
        int32_t result;
    } const cases[] = {
        {&low, 9, -1}, {&low, 10, 0}, {&low, 20, 0}, {&low, 21, 1},
        {&low, 0x80000000, 1},                      // above, not a negative number
        {&high, 0x7FFFFFFF, -1}, {&high, 0x80000000, 0}, {&high, 0xFFFFFFFF, 0},
    };
    for (const auto &c : cases) {
        RANGE_ENTRY *e = EntriesIn(routines, {*c.entry});
        EXPECT_EQ(routines.CompareValue(e, c.value), c.result) << c.value;
    }
}

using RangeTableIndexableCount = OnTheRoutines;

// A Count past what a signed result can index gives -1 at once, without
// reading an entry: the header alone is storage enough.
TEST_F(RangeTableIndexableCount, CountPastItIsMinusOneAtOnce)
{
    auto *table = reinterpret_cast<RANGE_TABLE *>(routines.TableWords(offsetof(RANGE_TABLE, Entries) / sizeof(uint32_t)));
    table->Capacity = 0x80000001u;
    table->Count = 0x80000001u;
    EXPECT_EQ(routines.Find(table, 5), -1);
}

using RangeTableSteps = OnTheRoutines;

// Lookups at Count from 1 to 2^20, and insertions to 2^16, on entry i holding
// 16 i + 16 to 16 i + 23: the results here; on an emulated CPU, the audits
// judge how many entries each call reads and moves.
TEST_F(RangeTableSteps, LookupsAndInsertionsUpToAMillionEntries)
{
    const uint32_t top = 1u << 20;
    std::vector<RANGE_ENTRY> entries(top + 1);
    for (uint32_t i = 0; i <= top; i++) entries[i] = {16 * i + 16, 16 * i + 23, i};
    auto *table = reinterpret_cast<RANGE_TABLE *>(
        routines.TableWords(RANGE_TABLE_SIZE(uint64_t{top} + 1) / sizeof(uint32_t)));
    std::copy(entries.begin(), entries.end(), table->Entries);

    std::vector<uint32_t> counts;
    for (uint32_t k = 0; k <= 20; k++) {
        for (uint32_t c : {(1u << k) - 1, 1u << k, (1u << k) + 1}) {
            if (c >= 1 && c <= top && (counts.empty() || counts.back() < c)) counts.push_back(c);
        }
    }
    for (uint32_t count : counts) {
        table->Capacity = top + 1;
        table->Count = count;
        for (uint32_t i : {0u, count / 3, count / 2, count - 1}) {
            EXPECT_EQ(routines.Find(table, 16 * i + 20), static_cast<int32_t>(i)) << "entry " << i << " at Count " << count;
            EXPECT_EQ(routines.Find(table, 16 * i + 26), -1) << "after entry " << i << " at Count " << count;
        }
        EXPECT_EQ(routines.Find(table, 3), -1) << "below entry 0 at Count " << count;
        // FindInsertPosition with its key, the last entry, sorting first,
        // among the others, and last.
        for (uint32_t pos : {0u, count / 2, count - 1}) {
            table->Entries[count - 1] = {16 * pos + 8, 16 * pos + 8, 0};
            EXPECT_EQ(routines.FindInsertPosition(table), count == 1 ? 0 : pos)
                << "a key for " << pos << " at Count " << count;
        }
        table->Entries[count - 1] = entries[count - 1];
    }
    // Insertions at the front, the middle and the end of tables up to 2^16
    // entries, each with room for one more.
    for (uint32_t count : counts) {
        if (count > (1u << 16)) break;
        for (uint32_t pos : {0u, count / 2, count}) {
            table->Capacity = count + 1;
            table->Count = count;
            std::copy_n(entries.begin(), count + 1, table->Entries);
            EXPECT_EQ(routines.Insert(table, 16 * pos + 8, 1), static_cast<int32_t>(pos))
                << "at " << pos << " at Count " << count;
        }
    }
}

using RangeTableDifferential = OnTheRoutines;

// A guarded table and the reference model, both initialised to capacity.
struct ModelledTable {
    ModelledTable(RangeTableRoutines &routines, uint32_t capacity) : storage(routines, capacity)
    {
        routines.Initialize(storage.Table(), capacity);
        model.Initialize(capacity);
        storage.ExpectInitialized(capacity);
    }

    // Empty when the storage holds the model's table and nothing else changed.
    std::string Difference()
    {
        storage.ExpectModel(model);
        return storage.Difference();
    }

    GuardedTable storage;
    ReferenceTable model;
};

// Thousands of entries: long moves, and bisections many probes deep.
// Overlapping ranges make any difference in the probes show in the results.
TEST_F(RangeTableDifferential, LargeTablesMatchTheReferenceModel)
{
    const uint32_t capacity = 6000;
    ModelledTable t(routines, capacity);
    RANGE_TABLE *table = t.storage.Table();
    ReferenceTable &model = t.model;

    std::mt19937 random(6000);
    std::uniform_int_distribution<uint32_t> start(0, 200000);
    std::uniform_int_distribution<uint32_t> length(1, 100);
    for (uint32_t i = 0; i < capacity; i++) {
        uint32_t s = start(random);
        uint32_t l = length(random);
        ASSERT_EQ(routines.Insert(table, s, l), model.Insert(s, l)) << "insert " << i;
        if (i == 100 || i == 5000) {
            for (uint32_t value = 0; value < 201000; value += 7) {
                ASSERT_EQ(routines.Find(table, value), model.Find(value)) << value;
            }
        }
    }
    EXPECT_EQ(t.Difference(), "");
}

// Tables of a few thousand entries of any ranges against the reference
// model, the whole storage compared after every call: one built by
// insertions until full and past it, one appended unsorted.
TEST_F(RangeTableDifferential, LargeTablesMatchAfterEveryCall)
{
    std::mt19937 generator(18);
    auto random = [&] { return static_cast<uint32_t>(generator()); };
    for (bool sorted : {true, false}) {
        uint32_t capacity = sorted ? 3000 : 2000;
        ModelledTable t(routines, capacity);
        RANGE_TABLE *table = t.storage.Table();
        ReferenceTable &model = t.model;
        const char *name = sorted ? "sorted table" : "appended table";
        for (uint32_t step = 0; step < capacity + 200; step++) {
            uint32_t start = random(), length = 1 + random() % 0x10000;
            if (step % 4 != 3) {
                if (sorted) {
                    ASSERT_EQ(routines.Insert(table, start, length), model.Insert(start, length))
                        << name << ", step " << step;
                } else {
                    ASSERT_EQ(routines.Append(table, start, length), model.Append(start, length))
                        << name << ", step " << step;
                }
            } else {
                uint32_t value = model.Entries().empty() || random() % 2
                                     ? start
                                     : model.Entries()[random() % model.Entries().size()].Start;
                ASSERT_EQ(routines.Find(table, value), model.Find(value)) << name << ", step " << step;
                ASSERT_EQ(routines.FindInsertPosition(table), model.FindInsertPosition())
                    << name << ", step " << step;
            }
            ASSERT_EQ(t.Difference(), "") << name << ", step " << step;
        }
    }
}

TEST_F(RangeTableDifferential, RandomOperationsMatchTheReferenceModel)
{
    std::mt19937 random(20261214);
    std::vector<uint8_t> bytes;
    for (int run = 0; run < 3000; run++) {
        bytes.resize(random() % 600);
        for (uint8_t &b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        // Bias half the runs toward inserts so that tables fill up.
        if (run % 2 == 0) {
            for (size_t i = 1; i < bytes.size(); i += 11) bytes[i] = OperationEncoder::InsertOrAppendCode;
        }
        // Every other pair of runs on a table 4-byte aligned only.
        std::string failure = ExerciseRangeTable(bytes.data(), bytes.size(), routines, run % 4 >= 2);
        ASSERT_EQ(failure, "") << "run " << run;
    }

    // Short ranges spread over the whole value space, with lookups at and
    // around them: the tables stay sorted with no two entries overlapping,
    // so that the linear scan decides every result, in full tables too. Odd
    // runs also repeat earlier starts, with the same length or another, so
    // that it decides where a range goes among equal ones.
    for (int run = 0; run < 500; run++) {
        bool repeats = run % 2 == 1;
        OperationEncoder operations(32);
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (int op = 0; op < 80; op++) {
            if (ranges.empty() || random() % 2 == 0) {
                uint32_t start = static_cast<uint32_t>(random());
                auto length = static_cast<uint32_t>(1 + random() % 255);
                if (repeats && !ranges.empty() && random() % 2 == 0) {
                    const auto &earlier = ranges[random() % ranges.size()];
                    start = earlier.first;
                    if (random() % 2 == 0) length = earlier.second;
                }
                ranges.emplace_back(start, length);
                operations.Insert(start, length);
            } else {
                uint32_t near = static_cast<uint32_t>(random() % 300) - 20;
                operations.Find(ranges[random() % ranges.size()].first + near);
            }
        }
        std::string failure =
            ExerciseRangeTable(operations.Bytes().data(), operations.Bytes().size(), routines);
        ASSERT_EQ(failure, "") << "spread run " << run;
    }
}

// The fuzzer's seeds, each a case someone found worth keeping.
TEST_F(RangeTableDifferential, FuzzerSeedsMatchTheReferenceModel)
{
    DIR *dir = opendir(TESTBED_FUZZ_SEEDS);
    ASSERT_NE(dir, nullptr) << TESTBED_FUZZ_SEEDS << " cannot be read";
    int seeds = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string(TESTBED_FUZZ_SEEDS) + "/" + e->d_name, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ExerciseRangeTable(input.data(), input.size(), routines), "") << e->d_name;
        seeds++;
    }
    closedir(dir);
    EXPECT_GT(seeds, 0) << "no seeds in " << TESTBED_FUZZ_SEEDS;
}

} // namespace
