// Runs a sequence of operations, decoded from bytes, on a real range table
// and on ReferenceTable side by side, and checks them against LinearScan
// wherever it decides. Shared by the differential unit test
// (random bytes, and streams built with OperationEncoder) and the fuzzer
// (libFuzzer's bytes).
#ifndef TABLE_EXERCISER_H
#define TABLE_EXERCISER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "range_table.h"
#include "range_table_routines.h"

// Decodes data into operations (initialise, append, insert, find,
// find-insert-position, compare) and checks, after each one, its result and
// the whole storage: header, every slot, and guard words on both sides.
// Returns an empty string when everything matched, otherwise a description
// of the first difference. Without routines, the native ones; misaligned,
// on a table that is 4-byte aligned only.
std::string ExerciseRangeTable(const uint8_t *data, size_t size, RangeTableRoutines &routines,
                               bool misaligned = false);
std::string ExerciseRangeTable(const uint8_t *data, size_t size);

// Builds the bytes that ExerciseRangeTable decodes: the capacity, then each
// operation in turn.
class OperationEncoder {
public:
    // An operation's first byte, modulo Codes, chooses it. Insert and append
    // share two codes, so that random bytes add ranges often; the byte after
    // either chooses between them (odd: insert).
    enum Code : uint8_t {
        InitializeCode, InsertOrAppendCode, InsertOrAppendCodeToo, FindCode,
        FindInsertPositionCode, CompareCode, CompareValueCode, Codes
    };
    // A value's first byte, modulo ValueKinds, says how the bytes after it
    // make the value (see ExerciseRangeTable's decoder).
    enum ValueKind : uint8_t { ByteValue, NearMiddleValue, BelowTopValue, WordValue, ValueKinds };

    explicit OperationEncoder(uint8_t capacity) : bytes_{capacity} {}
    OperationEncoder &Insert(uint32_t start, uint32_t length);
    OperationEncoder &Find(uint32_t value);
    const std::vector<uint8_t> &Bytes() const { return bytes_; }

private:
    void Value(uint32_t value);
    std::vector<uint8_t> bytes_;
};

#endif // TABLE_EXERCISER_H
