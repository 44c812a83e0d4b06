// The emulated runs' findings: one list of their names, which tests match
// (--expect), and what each call found, kept a few texts per finding.
#ifndef FINDINGS_H
#define FINDINGS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class Finding {
    Behaviour,       // a test failed on results or storage
    OutsideBlock,    // a read or write outside the table or entries given and the call's own stack
    SlotPastCount,   // a lookup reading a slot at or past Count
    StackBudget,     // stack used past RANGE_TABLE_STACK_BUDGET
    RanOutsidePage,  // code run outside PAGE
    NotRestored,     // a register the convention keeps, or the stack pointer, left changed
    LookupSteps,     // a lookup reading more than floor(log2 Count) + 1 entries
    MoveOrder,       // an insertion moving entries other than one slot each, top down
    Coverage,        // an instruction never run, a branch never taken one way
    EmulationFault,  // the CPU stopped: an invalid instruction, an unmapped access
    Runaway,         // a call that does not end
};
const char *const FindingNames[] = {
    "behaviour", "outside-block", "slot-past-count", "stack-budget", "ran-outside-page", "not-restored",
    "lookup-steps", "move-order", "coverage", "emulation-fault", "runaway",
};
inline const char *NameOf(Finding finding)
{
    return FindingNames[static_cast<int>(finding)];
}

class Findings {
public:
    void Add(Finding finding, const std::string &text);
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
