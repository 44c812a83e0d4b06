// The routines' tests, stated once and run through RangeTableRoutines on
// every target: natively (range_table_native_test.cpp) and on each built
// image's machine code on an emulated CPU (tests/emulated). Each program
// says which routines the tests drive.
#ifndef RANGE_TABLE_CASES_H
#define RANGE_TABLE_CASES_H

#include <gtest/gtest.h>

#include "range_table_routines.h"

// Defined by each test program.
RangeTableRoutines &TestedRoutines();

// The fixture of every test here: after each, what the target saw wrong
// beyond results and storage (the emulated audits) fails the test too.
class OnTheRoutines : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::string findings = routines.TakeFindings();
        EXPECT_EQ(findings, "") << "the calls broke a rule of kernel code or of the contract";
    }

    RangeTableRoutines &routines = TestedRoutines();
};

#endif // RANGE_TABLE_CASES_H
