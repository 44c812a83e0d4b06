/*
 * Runs a series of range table operations decoded from bytes against a routines seam and against
 * ReferenceTable, and returns a description of the first step where they disagree, or an empty
 * string when every step agrees. ExerciseRangeTable reads a capacity byte and then one operation
 * per step until the input runs out, and after each step GuardedTable checks the table's storage
 * against the model. Where the entries allow it, a linear scan gives a third opinion.
 * OperationEncoder writes the byte format that ByteReader reads back, and NativeRoutines forwards
 * each call to the routines linked into this program.
 */
#include "table_exerciser.h"

#include <sstream>
#include <vector>

#include "guarded_table.h"
#include "linear_scan.h"
#include "range_table.h"
#include "reference_table.h"

namespace {

// Capacities are taken modulo MaxCapacity + 1, giving 0 to 32, and slot indices modulo
// MaxCapacity, giving 0 to 31.
const uint32_t MaxCapacity = 32;

class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool Done() const { return pos_ >= size_; }

    // Past the end each read gives 0, so truncated input still decodes: a four-byte value with
    // only 0x12 and 0x34 left becomes 0x12340000.
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // Values cluster where faults hide: near zero, around 0x80000000, near
    // the top of the value space, or anything at all.
    uint32_t Value()
    {
        uint8_t kind = Byte();
        switch (kind % OperationEncoder::ValueKinds) {
        case OperationEncoder::ByteValue: return Byte();
        // Byte 0 gives 0x7FFFFF80 and byte 255 gives 0x8000007F. The subtraction wraps as unsigned
        // arithmetic.
        case OperationEncoder::NearMiddleValue: return 0x80000000u + Byte() - 128u;
        // Byte 0 gives 0xFFFFFFFF and byte 255 gives 0xFFFFFF00.
        case OperationEncoder::BelowTopValue: return 0xFFFFFFFFu - Byte();
        default: {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++) v = (v << 8) | Byte();
            return v;
        }
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Entries for a failure message.
std::string Describe(const std::vector<RANGE_ENTRY> &entries)
{
    std::ostringstream out;
    for (const RANGE_ENTRY &e : entries) out << " {" << e.Start << ", " << e.End << ", " << e.Id << "}";
    return out.str();
}

class NativeRoutines : public RangeTableRoutines {
public:
    uint32_t *TableWords(size_t words) override
    {
        // Zeroes the words on every call and may reallocate them, so storage from an earlier call
        // must not be used after this one.
        words_.assign(words, 0);
        return words_.data();
    }
    void Initialize(RANGE_TABLE *table, uint32_t capacity) override { RangeTableInitialize(table, capacity); }
    int32_t Append(RANGE_TABLE *table, uint32_t start, uint32_t length) override
    {
        return RangeTableAppend(table, start, length);
    }
    int32_t Insert(RANGE_TABLE *table, uint32_t start, uint32_t length) override
    {
        return RangeTableInsert(table, start, length);
    }
    int32_t Find(const RANGE_TABLE *table, uint32_t value) override { return RangeTableFind(table, value); }
    uint32_t FindInsertPosition(const RANGE_TABLE *table) override { return RangeTableFindInsertPosition(table); }
    int32_t Compare(const RANGE_ENTRY *a, const RANGE_ENTRY *b) override { return RangeCompare(a, b); }
    int32_t CompareValue(const RANGE_ENTRY *entry, uint32_t value) override
    {
        return RangeCompareValue(entry, value);
    }

private:
    std::vector<uint32_t> words_;
};

} // namespace

RangeTableRoutines &NativeRangeTableRoutines()
{
    // A single instance serves every caller, so all callers share its storage.
    static NativeRoutines routines;
    return routines;
}

std::string ExerciseRangeTable(const uint8_t *data, size_t size)
{
    return ExerciseRangeTable(data, size, NativeRangeTableRoutines());
}

std::string ExerciseRangeTable(const uint8_t *data, size_t size, RangeTableRoutines &routines, bool misaligned)
{
    ByteReader in(data, size);
    GuardedTable storage(routines, MaxCapacity, misaligned);
    ReferenceTable model;
    RANGE_TABLE *table = storage.Table();

    // The first byte sets the capacity, so even an input with no operations checks that Initialize
    // leaves the expected words.
    uint32_t capacity = in.Byte() % (MaxCapacity + 1);
    routines.Initialize(table, capacity);
    model.Initialize(capacity);
    storage.ExpectInitialized(capacity);

    for (int step = 0; !in.Done(); step++) {
        std::ostringstream op;
        int64_t expected = 0;
        int64_t actual = 0;
        // What a linear scan decides, where the entries let it.
        const std::vector<RANGE_ENTRY> before = model.Entries();
        // scanned means the linear scan gave a result to compare. scannedTable means the scan also
        // built entries to compare against the table.
        bool scanned = false;
        int64_t scanResult = 0;
        bool scannedTable = false;
        std::vector<RANGE_ENTRY> scanEntries;
        switch (in.Byte() % OperationEncoder::Codes) {
        case OperationEncoder::InitializeCode: {
            capacity = in.Byte() % (MaxCapacity + 1);
            op << "Initialize(" << capacity << ")";
            routines.Initialize(table, capacity);
            model.Initialize(capacity);
            storage.ExpectInitialized(capacity);
            break;
        }
        case OperationEncoder::InsertOrAppendCode:
        case OperationEncoder::InsertOrAppendCodeToo: {
            bool insert = (in.Byte() & 1) != 0;
            uint32_t start = in.Value();
            uint32_t length = in.Value();
            op << (insert ? "Insert(" : "Append(") << start << ", " << length << ")";
            expected = insert ? model.Insert(start, length) : model.Append(start, length);
            actual = insert ? routines.Insert(table, start, length)
                            : routines.Append(table, start, length);
            // Append gets no scan. Insert is checked only when the entries before the call were
            // sorted, because the scan's answer depends on that.
            if (insert && LinearScan::IsSorted(before, before.size())) {
                scanEntries = before;
                scanResult = LinearScan::Insert(scanEntries, model.Capacity(), start, length);
                scanned = scannedTable = true;
            }
            break;
        }
        case OperationEncoder::FindCode: {
            uint32_t value = in.Value();
            op << "Find(" << value << ")";
            expected = model.Find(value);
            actual = routines.Find(table, value);
            // With overlapping entries the bisection returns whichever match it probes first,
            // which a scan need not agree with, so only non-overlapping tables are compared.
            if (LinearScan::IsSorted(before, before.size()) && LinearScan::NoTwoOverlap(before)) {
                scanResult = LinearScan::Find(before, value);
                scanned = true;
            }
            break;
        }
        case OperationEncoder::FindInsertPositionCode:
            op << "FindInsertPosition()";
            expected = model.FindInsertPosition();
            actual = routines.FindInsertPosition(table);
            // Every entry but the last must be sorted, since the last entry is the key being
            // placed. The empty check keeps size() - 1 from wrapping.
            if (LinearScan::IsSorted(before, before.empty() ? 0 : before.size() - 1)) {
                scanResult = LinearScan::InsertPosition(before);
                scanned = true;
            }
            break;
        case OperationEncoder::CompareCode: {
            // A slot may lie past Count, so the comparison reads whatever the storage holds there.
            // Both sides are given the same slots.
            uint32_t a = in.Byte() % MaxCapacity;
            uint32_t b = in.Byte() % MaxCapacity;
            op << "RangeCompare(slot " << a << ", slot " << b << ")";
            expected = ReferenceTable::Compare(*storage.Slot(a), *storage.Slot(b));
            actual = routines.Compare(storage.Slot(a), storage.Slot(b));
            break;
        }
        default: {
            uint32_t a = in.Byte() % MaxCapacity;
            uint32_t value = in.Value();
            op << "RangeCompareValue(slot " << a << ", " << value << ")";
            expected = ReferenceTable::CompareValue(*storage.Slot(a), value);
            actual = routines.CompareValue(storage.Slot(a), value);
            break;
        }
        }
        // The storage is checked after every kind of step, so a comparison or a find that writes
        // to the table is caught too.
        storage.ExpectModel(model);
        std::string difference = storage.Difference();
        std::ostringstream failure;
        failure << "step " << step << ", ";
        // Only one failure is reported per step, in this order: the result, then the storage, then
        // the scan's result, then the scan's entries.
        if (actual != expected) {
            failure << op.str() << ": returned " << actual << ", expected " << expected;
        } else if (!difference.empty()) {
            failure << "after " << op.str() << ": " << difference;
        } else if (scanned && actual != scanResult) {
            failure << op.str() << ": returned " << actual << ", a linear scan says " << scanResult;
        } else if (scannedTable && model.Entries() != scanEntries) {
            // The storage matched the model, so the model's entries are the table's.
            failure << "after " << op.str() << ": the table holds" << Describe(model.Entries())
                    << ", a linear scan says" << Describe(scanEntries);
        } else {
            // The step agreed with everything that was checked, so decoding goes on with the next
            // operation.
            continue;
        }
        return failure.str();
    }
    return {};
}

OperationEncoder &OperationEncoder::Insert(uint32_t start, uint32_t length)
{
    // An odd flag byte selects Insert when decoding.
    bytes_.insert(bytes_.end(), {InsertOrAppendCode, 1}); // odd: insert
    Value(start);
    Value(length);
    return *this;
}

OperationEncoder &OperationEncoder::Find(uint32_t value)
{
    bytes_.push_back(FindCode);
    Value(value);
    return *this;
}

void OperationEncoder::Value(uint32_t value)
{
    // A value up to 0xFF takes two bytes. Any larger value takes five, a kind byte followed by the
    // value's bytes with the highest first, which is the order the decoder reads them in.
    if (value <= 0xFF) {
        bytes_.insert(bytes_.end(), {ByteValue, static_cast<uint8_t>(value)});
    } else {
        bytes_.insert(bytes_.end(), {WordValue, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }
}
