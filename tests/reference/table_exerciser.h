// Runs a sequence of operations, decoded from bytes, on a real range table
// and on ReferenceTable side by side, and checks them against LinearScan
// wherever it decides. Shared by the differential unit test
// (random bytes) and the fuzzer (libFuzzer's bytes).
#ifndef TABLE_EXERCISER_H
#define TABLE_EXERCISER_H

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes data into operations (initialise, append, insert, find,
// find-insert-position, compare) and checks, after each one, its result and
// the whole storage: header, every slot, and guard words on both sides.
// Returns an empty string when everything matched, otherwise a description
// of the first difference.
std::string ExerciseRangeTable(const uint8_t *data, size_t size);

#endif // TABLE_EXERCISER_H
