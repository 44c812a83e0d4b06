// RangeTableFind and RangeTableInsert, as shipped, beside what a C++ user
// would write instead: std::upper_bound over a sorted array, std::map, and
// std::vector::insert.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "range_table.h"

namespace {

// N disjoint ranges {4i, 4i + 1}; lookups over [0, 4N) hit half the time.
const uint32_t Spacing = 4;
const uint32_t Length = 2;
const size_t LookupCount = 1 << 14;

std::vector<uint32_t> Lookups(uint32_t entries)
{
    std::mt19937 random(entries);
    std::uniform_int_distribution<uint32_t> value(0, entries * Spacing - 1);
    std::vector<uint32_t> lookups(LookupCount);
    for (uint32_t &v : lookups) v = value(random);
    return lookups;
}

class TableStorage {
public:
    explicit TableStorage(uint32_t capacity)
        : words_(RANGE_TABLE_SIZE(size_t{capacity}) / sizeof(uint32_t))
    {
        RangeTableInitialize(Table(), capacity);
    }
    RANGE_TABLE *Table() { return reinterpret_cast<RANGE_TABLE *>(words_.data()); }

private:
    std::vector<uint32_t> words_;
};

void FindRangeTable(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    TableStorage storage(entries);
    RANGE_TABLE *table = storage.Table();
    for (uint32_t i = 0; i < entries; i++) RangeTableInsert(table, i * Spacing, Length);
    std::vector<uint32_t> lookups = Lookups(entries);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RangeTableFind(table, lookups[next]));
        next = (next + 1) % LookupCount;
    }
}

void FindUpperBound(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    std::vector<RANGE_ENTRY> sorted;
    for (uint32_t i = 0; i < entries; i++) sorted.push_back({i * Spacing, i * Spacing + Length - 1, i});
    std::vector<uint32_t> lookups = Lookups(entries);
    size_t next = 0;
    for (auto _ : state) {
        uint32_t value = lookups[next];
        auto after = std::upper_bound(sorted.begin(), sorted.end(), value,
                                      [](uint32_t v, const RANGE_ENTRY &e) { return v < e.Start; });
        int32_t found = after != sorted.begin() && value <= (after - 1)->End
                            ? static_cast<int32_t>(after - 1 - sorted.begin())
                            : -1;
        benchmark::DoNotOptimize(found);
        next = (next + 1) % LookupCount;
    }
}

void FindMap(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    std::map<uint32_t, uint32_t> ranges; // Start -> End
    for (uint32_t i = 0; i < entries; i++) ranges.emplace(i * Spacing, i * Spacing + Length - 1);
    std::vector<uint32_t> lookups = Lookups(entries);
    size_t next = 0;
    for (auto _ : state) {
        uint32_t value = lookups[next];
        auto after = ranges.upper_bound(value);
        bool found = after != ranges.begin() && value <= std::prev(after)->second;
        benchmark::DoNotOptimize(found);
        next = (next + 1) % LookupCount;
    }
}

// Worst order for insertion: every new range sorts first, so every entry
// already in the table moves. One iteration fills a table of N entries.
void InsertRangeTable(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    TableStorage storage(entries);
    RANGE_TABLE *table = storage.Table();
    for (auto _ : state) {
        RangeTableInitialize(table, entries);
        for (uint32_t i = entries; i > 0; i--) {
            benchmark::DoNotOptimize(RangeTableInsert(table, i * Spacing, Length));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}

void InsertVector(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    std::vector<RANGE_ENTRY> sorted;
    for (auto _ : state) {
        sorted.clear();
        sorted.reserve(entries);
        for (uint32_t i = entries; i > 0; i--) {
            RANGE_ENTRY e = {i * Spacing, i * Spacing + Length - 1, entries - i};
            auto at = std::upper_bound(sorted.begin(), sorted.end(), e,
                                       [](const RANGE_ENTRY &a, const RANGE_ENTRY &b) {
                                           return a.Start < b.Start ||
                                                  (a.Start == b.Start && a.End < b.End);
                                       });
            benchmark::DoNotOptimize(&*sorted.insert(at, e));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(FindRangeTable)->Arg(10)->Arg(1000)->Arg(1000000);
BENCHMARK(FindUpperBound)->Arg(10)->Arg(1000)->Arg(1000000);
BENCHMARK(FindMap)->Arg(10)->Arg(1000)->Arg(1000000);
BENCHMARK(InsertRangeTable)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(InsertVector)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
