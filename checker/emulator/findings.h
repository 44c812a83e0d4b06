// The emulated runs' findings: one list of their names, which tests match
// (--expect), and what each call found, kept a few texts per finding.
#ifndef FINDINGS_H
#define FINDINGS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The order of Finding is the order of FindingTable.
enum class Finding {
    Behaviour,
    OutsideBlock,
    SlotPastCount,
    StackBudget,
    RanOutsidePage,
    NotRestored,
    LookupSteps,
    MoveOrder,
    Coverage,
    EmulationFault,
    Runaway,
};
// Each finding's name and what it means: the one list of them, which
// emulated_test --list-findings prints.
struct FindingEntry {
    const char *name;
    const char *meaning;
};
const FindingEntry FindingTable[] = {
    {"behaviour", "a test failed on results or storage"},
    {"outside-block", "a read or write outside the table or entries given and the call's own stack "
                      "frame: past the block, in the caller's frame, or unmapped (which stops the call, "
                      "and is not reported again as emulation-fault)"},
    {"slot-past-count", "a lookup reads a slot at or past Count"},
    {"stack-budget", "stack used past the budget (RANGE_TABLE_STACK_BUDGET)"},
    {"ran-outside-page", "code run outside PAGE"},
    {"not-restored", "a register the convention keeps, or the stack pointer, left changed"},
    {"lookup-steps", "a lookup reads more than floor(log2 Count) + 1 entries"},
    {"move-order", "an insertion moves entries other than one slot each, top down: a write outside the slots "
                   "it moves, a slot overwritten before its entry was read, a slot written other than once, "
                   "a slot filled before the one above it"},
    {"coverage", "an instruction never run, or a branch never taken one way"},
    {"emulation-fault", "the CPU stopped: an invalid instruction, an exception, a stop before the return"},
    {"runaway", "a call that does not end within the instruction limit"},
};
inline const char *NameOf(Finding finding)
{
    return FindingTable[static_cast<int>(finding)].name;
}
static_assert(sizeof FindingTable / sizeof FindingTable[0] == static_cast<size_t>(Finding::Runaway) + 1,
              "one entry of FindingTable per Finding");

class Findings {
public:
    // A finding about one instruction carries its address, which its lines
    // give first, "ID: 0xADDRESS: text", for check_build.py to place.
    void Add(Finding finding, const std::string &text, std::optional<uint64_t> address = std::nullopt);
    bool Empty() const { return counts_.empty(); }
    std::set<std::string> Ids() const;
    // Prints "NAME: ID: text" lines, as the binary checks do.
    void Print(const std::string &name) const;
    // "ID: text" lines of the findings added since the last call, the
    // first few of each.
    std::string TakeRecent();

private:
    std::map<std::string, size_t> counts_;
    std::map<std::string, std::vector<std::string>> texts_;
    std::map<std::string, size_t> recentCounts_;
    std::string recent_;
};

// A number as findings write it.
std::string Hex(uint64_t v);

#endif // FINDINGS_H
