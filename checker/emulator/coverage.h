// Coverage and steps: which of the routines' instructions the calls ran, and
// both ways of each conditional branch, against the routines' instructions
// that the image's files list; and how many instructions the call under way
// has run.
#ifndef COVERAGE_H
#define COVERAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "findings.h"
#include "image.h"

class Coverage {
public:
    explicit Coverage(const ImageFiles &image);
    ~Coverage();
    Coverage(const Coverage &) = delete;
    Coverage &operator=(const Coverage &) = delete;

    bool InPage(uint64_t address) const { return address >= image_.pageAddress && address < pageEnd_; }

    void StartCall();
    // A block of code the CPU runs next, of size bytes at address.
    void OnBlock(uint64_t address, uint32_t size);
    // Instructions the call under way has run; code outside PAGE counts one
    // a block.
    uint64_t CallInstructions() const { return callInstructions_; }

    // Adds a coverage finding for each instruction of the routines never
    // run or, if a conditional branch, never taken one way or the other;
    // returns "I of N instructions, B of M branch directions".
    std::string Report(Findings &findings) const;

private:
    // One instruction of the routines, as decoded from PAGE.
    struct Instruction {
        uint32_t size = 0;
        std::string text;
        bool conditional = false; // a conditional branch to target
        uint64_t target = 0;
    };

    void FindInstructions();
    bool Decode(uint64_t address, void *insn) const;
    // A block of code as the CPU ran it: its instruction count and, where
    // it ends in one of the routines' conditional branches, that branch.
    struct Block {
        uint32_t size = 0;
        uint64_t instructions = 0;
        const Instruction *branch = nullptr;
        uint64_t branchAddress = 0;
    };
    const Block &BlockAt(uint64_t address, uint32_t size);

    const ImageFiles &image_;
    uint64_t pageEnd_;
    size_t cs_ = 0; // Capstone's handle
    std::map<uint64_t, Instruction> instructions_;
    std::set<uint64_t> executed_;
    std::set<uint64_t> taken_;    // conditional branches taken
    std::set<uint64_t> notTaken_; // and not taken
    // Each block the CPU ran, by its address (and size).
    std::unordered_map<uint64_t, Block> blocks_;
    const Instruction *pendingBranch_ = nullptr;
    uint64_t pendingBranchAddress_ = 0;
    uint64_t callInstructions_ = 0;
};

#endif // COVERAGE_H
