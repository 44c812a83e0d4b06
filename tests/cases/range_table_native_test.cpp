// The routines as linked natively; the tests that every target runs are in
// range_table_cases.cpp beside this file. Here: what only a native build
// can show.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "console_scenario.h"
#include "range_table.h"
#include "range_table_cases.h"
#include "reference_table.h"
#include "table_exerciser.h"

RangeTableRoutines &TestedRoutines()
{
    return NativeRangeTableRoutines();
}

namespace {

TEST(RangeTableLayout, FieldsAre32BitsOnEveryTarget)
{
    EXPECT_EQ(sizeof(RANGE_ENTRY), 12u);
    EXPECT_EQ(offsetof(RANGE_TABLE, Entries), 8u);
    EXPECT_EQ(RANGE_TABLE_SIZE(10), 8u + 10u * 12u);
}

// The scenario's table is stated apart from its calls; the model, fed the
// calls, must leave it too.
TEST(ReferenceTable, LeavesTheScenariosTable)
{
    ReferenceTable model;
    for (const ScenarioCall &call : ScenarioCalls) {
        const uint32_t *a = call.arguments;
        switch (call.routine) {
        case ScenarioRoutine::RangeTableInitialize: model.Initialize(a[0]); break;
        case ScenarioRoutine::RangeTableInsert: EXPECT_EQ(model.Insert(a[0], a[1]), call.result); break;
        case ScenarioRoutine::RangeTableFind: EXPECT_EQ(model.Find(a[0]), call.result); break;
        }
    }
    EXPECT_EQ(model.Entries(), std::vector<RANGE_ENTRY>(std::begin(ScenarioTable), std::end(ScenarioTable)));
}

// The fuzzer's seed of the console's scenario is its encoding, so that a
// change of the scenario shows here rather than leaving the seed behind.
TEST(FuzzerSeeds, TheScenarioSeedEncodesTheScenario)
{
    OperationEncoder operations(0);
    for (const ScenarioCall &call : ScenarioCalls) {
        const uint32_t *a = call.arguments;
        switch (call.routine) {
        case ScenarioRoutine::RangeTableInitialize: operations = OperationEncoder(static_cast<uint8_t>(a[0])); break;
        case ScenarioRoutine::RangeTableInsert: operations.Insert(a[0], a[1]); break;
        case ScenarioRoutine::RangeTableFind: operations.Find(a[0]); break;
        }
    }
    std::ifstream f(std::string(TESTBED_FUZZ_SEEDS) + "/scenario", std::ios::binary);
    ASSERT_TRUE(f) << TESTBED_FUZZ_SEEDS << "/scenario cannot be read";
    std::vector<uint8_t> seed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seed, operations.Bytes());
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

} // namespace
