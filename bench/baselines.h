// The baselines the benchmarks weigh the shipped routines against: the
// lookup and the insertion written exactly as the algorithm reads, and a
// store loop over the bytes an insertion moves.
#ifndef BENCH_BASELINES_H
#define BENCH_BASELINES_H

#include "range_table.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t PlainRangeTableFind(const RANGE_TABLE *Table, uint32_t Value);
int32_t PlainRangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);

// Stores Value into Words[0] to Words[Count - 1], top down, eight to a step:
// a move of the same bytes through general registers cannot beat it.
void StoreWords(uintptr_t *Words, uintptr_t Count, uintptr_t Value);

#ifdef __cplusplus
}
#endif

#endif
