// RangeTableFind and RangeTableInsert as shipped, beside what a C++ user
// would write instead (std::upper_bound over a sorted array,
// std::vector::insert), and a store loop over the bytes an insertion moves.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "baselines.h"
#include "range_table.h"

namespace {

// N disjoint ranges {4i, 4i + L - 1}: lookups spread over [0, 4N) hit
// L / 4 of the time.
const uint32_t Spacing = 4;
const size_t LookupCount = 1 << 14;

uint32_t HitLength(const benchmark::State &state)
{
    return static_cast<uint32_t>(state.range(1)) * Spacing / 100;
}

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
    for (uint32_t i = 0; i < entries; i++) RangeTableInsert(table, i * Spacing, HitLength(state));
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
    for (uint32_t i = 0; i < entries; i++) sorted.push_back({i * Spacing, i * Spacing + HitLength(state) - 1, i});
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

// Worst-order insertion into a table of N - 1 entries: the new range sorts
// first, so every entry moves. Each iteration then drops the last entry
// (lowering Count, or pop_back), which costs nothing, so that the next one
// finds the table as before; the starts count down from the middle of the
// value space to keep each new range first.
const uint32_t FirstStart = 0x80000000u;

void InsertRangeTable(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    TableStorage storage(entries);
    RANGE_TABLE *table = storage.Table();
    for (uint32_t i = 0; i < entries - 1; i++) RangeTableInsert(table, FirstStart + i * Spacing, 1);
    uint32_t start = FirstStart;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RangeTableInsert(table, --start, 1));
        table->Count = entries - 1;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((entries - 1) * sizeof(RANGE_ENTRY)));
}

void InsertVector(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    std::vector<RANGE_ENTRY> sorted;
    sorted.reserve(entries);
    for (uint32_t i = 0; i < entries - 1; i++) sorted.push_back({FirstStart + i * Spacing, FirstStart + i * Spacing, i});
    uint32_t start = FirstStart;
    for (auto _ : state) {
        --start;
        RANGE_ENTRY e = {start, start, entries - 1};
        auto at = std::upper_bound(sorted.begin(), sorted.end(), e,
                                   [](const RANGE_ENTRY &a, const RANGE_ENTRY &b) {
                                       return a.Start < b.Start || (a.Start == b.Start && a.End < b.End);
                                   });
        benchmark::DoNotOptimize(&*sorted.insert(at, e));
        sorted.pop_back();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((entries - 1) * sizeof(RANGE_ENTRY)));
}

// Stores the bytes the worst-order insertion moves, and reads nothing.
void StoreLoop(benchmark::State &state)
{
    auto entries = static_cast<uint32_t>(state.range(0));
    TableStorage storage(entries);
    RANGE_ENTRY *first = storage.Table()->Entries;
    uintptr_t words = (entries - 1) * sizeof(RANGE_ENTRY) / sizeof(uintptr_t);
    uintptr_t value = 0;
    for (auto _ : state) {
        StoreWords(reinterpret_cast<uintptr_t *>(first), words, ++value);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((entries - 1) * sizeof(RANGE_ENTRY)));
}

void FindSizes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"entries", "hit%"});
    for (int64_t entries : {10, 1000, 1000000}) {
        for (int64_t hit : {50, 75}) b->Args({entries, hit});
    }
}

void InsertSizes(benchmark::internal::Benchmark *b)
{
    b->ArgName("entries")->Arg(10)->Arg(1000)->Arg(1000000);
}

BENCHMARK(FindRangeTable)->Apply(FindSizes);
BENCHMARK(FindUpperBound)->Apply(FindSizes);
BENCHMARK(InsertRangeTable)->Apply(InsertSizes);
BENCHMARK(InsertVector)->Apply(InsertSizes);
BENCHMARK(StoreLoop)->Apply(InsertSizes);

} // namespace

BENCHMARK_MAIN();
