#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "console_scenario.h"
#include "range_table.h"
#include "reference_table.h"
#include "table_exerciser.h"

// In the global namespace, beside RANGE_ENTRY, where GoogleTest finds it.
static void PrintTo(const RANGE_ENTRY &e, std::ostream *os)
{
    *os << "{" << e.Start << ", " << e.End << ", Id " << e.Id << "}";
}

namespace {

enum class Call { Insert, Append, Find, FindInsertPosition };

struct Step {
    Call call;
    uint32_t a; // start, or the value to find
    uint32_t b; // length
    int64_t result;
};

Step Insert(uint32_t start, uint32_t length, int64_t result) { return {Call::Insert, start, length, result}; }
Step Append(uint32_t start, uint32_t length, int64_t result) { return {Call::Append, start, length, result}; }
Step Find(uint32_t value, int64_t result) { return {Call::Find, value, 0, result}; }
Step FindInsertPosition(int64_t result) { return {Call::FindInsertPosition, 0, 0, result}; }

struct TableCase {
    const char *why;
    uint32_t capacity;
    std::vector<Step> steps;
    std::vector<RANGE_ENTRY> entries; // the table afterwards, in order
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
    {"empty table", 4,
     {Find(0, -2), Find(Top, -2), FindInsertPosition(0)},
     {}},
    {"one entry: insert position is 0", 4,
     {Insert(5, 1, 0), FindInsertPosition(0)},
     {{5, 5, 0}}},
    {"capacity 0 is always full, yet a zero length is still -1", 0,
     {Insert(1, 1, 0), Append(1, 1, 0), Insert(1, 0, -1), Find(1, -2)},
     {}},
    {"full table: nothing changes", 2,
     {Insert(10, 5, 0), Insert(0, 5, 0), Insert(20, 1, 0), Insert(5, 1, 0),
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
    {"same start sorts by end", 8,
     {Insert(5, 10, 0), Insert(5, 2, 0), Insert(5, 20, 2)},
     {{5, 6, 1}, {5, 14, 0}, {5, 24, 2}}},
    {"unsigned order at and above 0x80000000", 8,
     {Insert(0x80000000u, 0x10, 0), Insert(0x7FFFFFF0u, 0x10, 0),
      Insert(0xFFFFFF00u, 0x100, 2),
      Find(0x7FFFFFFFu, 0), Find(0x80000000u, 1), Find(0x8000000Fu, 1),
      Find(0x80000010u, -1), Find(Top, 2), Find(0, -1)},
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
      Find(50, -1), Find(5, 0), Find(35, 2)},
     {{0, 100, 0}, {10, 20, 1}, {30, 40, 2}}},
    {"appends stay unsorted", 4,
     {Append(50, 10, 0), Append(10, 10, 1), Append(30, 10, 2),
      FindInsertPosition(2),
      Find(55, -1)}, // entry 0 holds 55, but the bisection goes right
     {{50, 59, 0}, {10, 19, 1}, {30, 39, 2}}},
};

// A table in storage that is larger than its capacity, filled with a pattern
// beforehand, so that writes outside the table show.
class RangeTableCases : public ::testing::TestWithParam<TableCase> {
protected:
    static constexpr uint32_t SpareSlots = 3;
    static constexpr uint8_t Fill = 0xA5;

    void SetUp() override
    {
        storage_.assign(RANGE_TABLE_SIZE(GetParam().capacity + SpareSlots) / sizeof(uint32_t), 0);
        std::memset(storage_.data(), Fill, storage_.size() * sizeof(uint32_t));
        table_ = reinterpret_cast<RANGE_TABLE *>(storage_.data());
    }

    int64_t Run(const Step &step)
    {
        switch (step.call) {
        case Call::Insert: return RangeTableInsert(table_, step.a, step.b);
        case Call::Append: return RangeTableAppend(table_, step.a, step.b);
        case Call::Find: return RangeTableFind(table_, step.a);
        case Call::FindInsertPosition: return RangeTableFindInsertPosition(table_);
        }
        return INT64_MIN;
    }

    std::vector<uint32_t> storage_;
    RANGE_TABLE *table_ = nullptr;
};

TEST_P(RangeTableCases, ResultsAndFinalTable)
{
    const TableCase &c = GetParam();
    RangeTableInitialize(table_, c.capacity);
    for (size_t i = 0; i < c.steps.size(); i++) {
        EXPECT_EQ(Run(c.steps[i]), c.steps[i].result) << "step " << i;
    }

    EXPECT_EQ(table_->Capacity, c.capacity);
    ASSERT_EQ(table_->Count, c.entries.size());
    for (uint32_t i = 0; i < table_->Count; i++) {
        EXPECT_EQ(table_->Entries[i], c.entries[i]) << "slot " << i;
    }
    const RANGE_ENTRY zero = {0, 0, 0};
    for (uint32_t i = table_->Count; i < c.capacity; i++) {
        EXPECT_EQ(table_->Entries[i], zero) << "unused slot " << i;
    }
    const auto *spare = reinterpret_cast<const uint8_t *>(&table_->Entries[c.capacity]);
    for (size_t i = 0; i < SpareSlots * sizeof(RANGE_ENTRY); i++) {
        ASSERT_EQ(spare[i], Fill) << "byte " << i << " past the last slot was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RangeTableCases, ::testing::ValuesIn(TableCases),
                         [](const ::testing::TestParamInfo<TableCase> &test) {
                             std::string name = std::to_string(test.index) + "_";
                             for (const char *p = test.param.why; *p; p++) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(RangeTableLayout, FieldsAre32BitsOnEveryTarget)
{
    EXPECT_EQ(sizeof(RANGE_ENTRY), 12u);
    EXPECT_EQ(offsetof(RANGE_TABLE, Entries), 8u);
    EXPECT_EQ(RANGE_TABLE_SIZE(10), 8u + 10u * 12u);
}

TEST(RangeTableInitialize, EmptiesAFilledTableAndZeroesExactlyItsSlots)
{
    uint32_t storage[RANGE_TABLE_SIZE(6) / sizeof(uint32_t)];
    auto *table = reinterpret_cast<RANGE_TABLE *>(storage);
    RangeTableInitialize(table, 6);
    for (uint32_t i = 0; i < 6; i++) {
        ASSERT_EQ(RangeTableInsert(table, 100 - i, 1), 0);
    }
    RangeTableInitialize(table, 4);
    EXPECT_EQ(table->Capacity, 4u);
    EXPECT_EQ(table->Count, 0u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(table->Entries[i].Start | table->Entries[i].End | table->Entries[i].Id, 0u);
    }
    // Slots 4 and 5 are the table's no longer and keep what they held.
    EXPECT_EQ(table->Entries[4].Start, 99u);
    EXPECT_EQ(table->Entries[5].Start, 100u);
}

TEST(RangeCompareTest, UnsignedOrderByStartThenEndIgnoringId)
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
        EXPECT_EQ(RangeCompare(&c.a, &c.b), c.result) << c.a.Start << "," << c.a.End;
    }
}

TEST(RangeCompareValueTest, BothEndsIncludedUnsigned)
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
        EXPECT_EQ(RangeCompareValue(c.entry, c.value), c.result) << c.value;
    }
}

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
// Tables of billions of entries, in a mapping that only reserves address
// space: untouched pages read as zero and only the probed ones are backed.
class HugeTable {
public:
    explicit HugeTable(uint32_t count) : size_(RANGE_TABLE_SIZE(uint64_t{count}))
    {
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        table_ = p == MAP_FAILED ? nullptr : static_cast<RANGE_TABLE *>(p);
        if (table_ != nullptr) {
            table_->Capacity = count;
            table_->Count = count;
        }
    }
    ~HugeTable()
    {
        if (table_ != nullptr) munmap(table_, size_);
    }
    RANGE_TABLE *operator->() const { return table_; }
    RANGE_TABLE *get() const { return table_; }

private:
    size_t size_;
    RANGE_TABLE *table_;
};

// The naive midpoints, (lo + hi) >> 1 in signed and (lo + hi) / 2 in
// unsigned 32-bit arithmetic, overflow near the top of these tables.
TEST(RangeTableHugeCounts, BisectionArithmeticDoesNotOverflow)
{
    {
        HugeTable table(0x80000000u); // the most entries a result can index
        if (table.get() == nullptr) GTEST_SKIP() << "cannot reserve 24 GiB of address space";
        table->Entries[0x7FFFFFFF] = {5, 5, 0};
        EXPECT_EQ(RangeTableFind(table.get(), 5), INT32_MAX); // every probe goes right
        EXPECT_EQ(RangeTableFind(table.get(), 6), -1);
    }
    {
        // One entry more and the last index no longer fits a result: tables
        // of more than 0x80000000 entries give -1.
        HugeTable table(0x80000001u);
        if (table.get() == nullptr) GTEST_SKIP() << "cannot reserve 24 GiB of address space";
        table->Entries[0x80000000u] = {5, 5, 0};
        EXPECT_EQ(RangeTableFind(table.get(), 5), -1);
    }
    {
        HugeTable table(0xFFFFFFFFu);
        if (table.get() == nullptr) GTEST_SKIP() << "cannot reserve 48 GiB of address space";
        table->Entries[0xFFFFFFFE] = {1, 1, 0xFFFFFFFE}; // the key sorts after every zero entry
        EXPECT_EQ(RangeTableFindInsertPosition(table.get()), 0xFFFFFFFEu);
        table->Entries[0] = {0, 0xFFFFFFFF, 0};
        // Past 0x80000000 entries a signed result cannot index the table.
        EXPECT_EQ(RangeTableFind(table.get(), 0), -1);
    }
}
#endif

// Thousands of entries: long moves, and bisections many probes deep.
// Overlapping ranges make any difference in the probes show in the results.
TEST(RangeTableDifferential, LargeTablesMatchTheReferenceModel)
{
    const uint32_t capacity = 6000;
    std::vector<uint32_t> storage(RANGE_TABLE_SIZE(capacity) / sizeof(uint32_t));
    auto *table = reinterpret_cast<RANGE_TABLE *>(storage.data());
    ReferenceTable model;
    RangeTableInitialize(table, capacity);
    model.Initialize(capacity);

    std::mt19937 random(6000);
    std::uniform_int_distribution<uint32_t> start(0, 200000);
    std::uniform_int_distribution<uint32_t> length(1, 100);
    for (uint32_t i = 0; i < capacity; i++) {
        uint32_t s = start(random);
        uint32_t l = length(random);
        ASSERT_EQ(RangeTableInsert(table, s, l), model.Insert(s, l)) << "insert " << i;
        if (i == 100 || i == 5000) {
            for (uint32_t value = 0; value < 201000; value += 7) {
                ASSERT_EQ(RangeTableFind(table, value), model.Find(value)) << value;
            }
        }
    }
    ASSERT_EQ(table->Count, model.Entries().size());
    for (uint32_t i = 0; i < table->Count; i++) {
        ASSERT_EQ(table->Entries[i], model.Entries()[i]) << "slot " << i;
    }
}

TEST(RangeTableDifferential, RandomOperationsMatchTheReferenceModel)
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
        std::string failure = ExerciseRangeTable(bytes.data(), bytes.size());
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
        std::string failure = ExerciseRangeTable(operations.Bytes().data(), operations.Bytes().size());
        ASSERT_EQ(failure, "") << "spread run " << run;
    }
}

} // namespace
