// The store loop the benchmarks weigh an insertion's move against.
#ifndef BENCH_BASELINES_H
#define BENCH_BASELINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stores Value into Words[0] to Words[Count - 1], top down, eight to a step:
// a move of the same bytes through general registers cannot beat it.
void StoreWords(uintptr_t *Words, uintptr_t Count, uintptr_t Value);

#ifdef __cplusplus
}
#endif

#endif
