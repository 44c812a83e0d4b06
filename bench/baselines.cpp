// The store loop, built with the same guarantees as the routines, so that
// it stores through the same general registers an insertion's move may use.
#include "baselines.h"

void StoreWords(uintptr_t *Words, uintptr_t Count, uintptr_t Value)
{
    uintptr_t left = Count;
    while (left >= 8) {
        left -= 8;
        Words[left + 7] = Value;
        Words[left + 6] = Value;
        Words[left + 5] = Value;
        Words[left + 4] = Value;
        Words[left + 3] = Value;
        Words[left + 2] = Value;
        Words[left + 1] = Value;
        Words[left] = Value;
    }
    while (left > 0) {
        left--;
        Words[left] = Value;
    }
}
