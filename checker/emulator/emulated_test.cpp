// emulated_test: the routines' tests (tests/cases/range_table_cases.cpp)
// run on one built image's routines on an emulated CPU, every call audited,
// and then whether the calls ran every instruction of the routines and both
// ways of every branch.
//
// Usage: emulated_test IMAGE-DIR --stack-budget BYTES [--figures]
//                      [--instruction-limit N] [--expect ID... | --report]
//                      [GoogleTest options]
//        emulated_test --list-findings
//   IMAGE-DIR: what extract_image.py took from the image.
//   --instruction-limit: a call that runs more instructions is a runaway
//              (by default DefaultInstructionLimit, audits.h).
//   --list-findings: print every finding, "NAME: what it means", one a
//              line, and end.
//   --figures: print only the instruction counts, as a table row: Find at
//              10, 10^3, 10^6 entries, per probe, Insert per moved entry.
//   --expect: the image is meant to be faulty: pass exactly when these
//             findings, and no others, appear; behaviour stands for any
//             test that fails on its results or storage.
//   --report: an image of unknown quality, such as a driver writer's own:
//             every finding printed as "IMAGE: ID: text" at the end, with
//             behaviour for the tests that failed; fails when there is any.
//
// The findings are named, with their meanings, in findings.h. What the code
// may execute at all is the static check's (checker/kernel_code_policy.py),
// run on the images the build ships; of the faulty builds, only on those
// whose tests in CMakeLists.txt name it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_routines.h"
#include "emulator.h"
#include "findings.h"
#include "range_table_cases.h"

namespace {

struct ImageRun {
    ImageFiles image;
    uint32_t budget = 0;
    Findings findings;
    std::unique_ptr<Emulator> emulator;
    std::unique_ptr<EmulatedRoutines> routines;
};
ImageRun *Run = nullptr;

// Instructions per Find, the mean of 1024 lookups of held values spread
// evenly, at 10, 10^3 and 10^6 entries; per probe, from the log2(1000) more
// entries the bisection probes at 10^6 entries than at 10^3; and per entry
// moved by Insert, from insertions at the front of 1000 and 2000 entries.
std::vector<double> Figures(EmulatedRoutines &routines, Emulator &emulator)
{
    const uint32_t top = 1000000;
    auto *table = reinterpret_cast<RANGE_TABLE *>(routines.TableWords(RANGE_TABLE_SIZE(top + 1) / sizeof(uint32_t)));
    for (uint32_t i = 0; i <= top; i++) table->Entries[i] = {16 * i + 16, 16 * i + 23, i};
    std::vector<double> figures;
    for (uint32_t count : {10u, 1000u, top}) {
        table->Capacity = top + 1;
        table->Count = count;
        uint64_t total = 0;
        for (uint32_t j = 0; j < 1024; j++) {
            uint32_t i = static_cast<uint32_t>(uint64_t{j} * count / 1024);
            routines.Find(table, 16 * i + 20);
            total += emulator.LastInstructions();
        }
        figures.push_back(static_cast<double>(total) / 1024);
    }
    figures.push_back((figures[2] - figures[1]) / std::log2(1000.0));
    uint64_t instructions[2];
    for (uint32_t n : {0u, 1u}) {
        uint32_t count = 1000 * (n + 1);
        table->Capacity = count + 1;
        table->Count = count;
        routines.Insert(table, 1, 1);
        instructions[n] = emulator.LastInstructions();
    }
    figures.push_back(static_cast<double>(instructions[1] - instructions[0]) / 1000);
    return figures;
}

bool WholeRun()
{
    return GTEST_FLAG_GET(filter) == "*";
}

// Around the tests: the instruction counts first; last, once every test has
// run, the coverage of the routines' instructions and branches.
class ImageChecks : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<double> f = Figures(*Run->routines, *Run->emulator);
        std::cout << std::fixed << std::setprecision(1) << Run->image.name
                  << ": instructions per Find at 10, 10^3, 10^6 entries: " << f[0] << ", " << f[1] << ", " << f[2]
                  << " (" << f[3] << " per probe); per entry Insert moves: " << f[4] << "\n";
        EXPECT_EQ(Run->routines->TakeFindings(), "");
    }

    void TearDown() override
    {
        const std::string &name = Run->image.name;
        if (WholeRun()) std::cout << name << ": coverage " << Run->emulator->ReportCoverage() << "\n";
        std::cout << name << ": " << Run->emulator->Calls() << " calls; deepest stack "
                  << Run->emulator->DeepestStack() << " bytes below the caller's stack pointer (budget "
                  << Run->budget << ")\n";
        EXPECT_EQ(Run->routines->TakeFindings(), "") << "every instruction and both ways of every branch must run";
    }
};

[[noreturn]] void Usage(const std::string &message)
{
    std::cerr << "emulated_test: " << message
              << "\nusage: emulated_test IMAGE-DIR --stack-budget BYTES [--figures] [--instruction-limit N]"
                 " [--expect ID... | --report] [GoogleTest options]\n       emulated_test --list-findings\n";
    std::exit(2);
}

uint64_t Number(const char *text, const char *option)
{
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end) Usage(std::string(option) + " takes a number, not " + text);
    return v;
}

std::string Joined(const std::set<std::string> &ids)
{
    std::string s;
    for (const std::string &id : ids) s += (s.empty() ? "" : " ") + id;
    return s.empty() ? std::string("nothing") : s;
}

} // namespace

RangeTableRoutines &TestedRoutines()
{
    return *Run->routines;
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string directory;
    uint64_t budget = 0, instructionLimit = DefaultInstructionLimit;
    bool figures = false, expecting = false, reporting = false;
    std::set<std::string> expect;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--stack-budget") {
            if (i + 1 >= argc) Usage(a + " needs a value");
            budget = Number(argv[++i], "--stack-budget");
        } else if (a == "--instruction-limit") {
            if (i + 1 >= argc) Usage(a + " needs a value");
            instructionLimit = Number(argv[++i], "--instruction-limit");
        } else if (a == "--list-findings") {
            for (const FindingEntry &finding : FindingTable) std::cout << finding.name << ": " << finding.meaning << "\n";
            return 0;
        } else if (a == "--report") {
            reporting = expecting = true;
        } else if (a == "--figures") {
            figures = true;
        } else if (a == "--expect") {
            expecting = true;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                std::string id = argv[++i];
                if (std::none_of(std::begin(FindingTable), std::end(FindingTable),
                                 [&](const FindingEntry &finding) { return id == finding.name; })) {
                    Usage("--expect: no finding is named " + id);
                }
                expect.insert(id);
            }
            if (expect.empty()) Usage("--expect needs at least one finding");
        } else if (a.rfind("--", 0) == 0) {
            Usage("unknown option " + a);
        } else if (directory.empty()) {
            directory = a;
        } else {
            Usage("one image directory only");
        }
    }
    if (directory.empty()) Usage("no image directory");
    if (reporting && !expect.empty()) Usage("--report and --expect exclude each other");
    if (budget == 0) Usage("no --stack-budget");

    try {
        ImageRun run;
        Run = &run;
        run.image = LoadImageFiles(directory);
        run.budget = static_cast<uint32_t>(budget);
        run.emulator = std::make_unique<Emulator>(run.image, run.budget, run.findings, instructionLimit);
        // A faulty image's findings are judged together at the end.
        run.routines = std::make_unique<EmulatedRoutines>(*run.emulator, run.findings, !expecting);
        const std::string &name = run.image.name;
        if (figures) {
            std::vector<double> f = Figures(*run.routines, *run.emulator);
            std::cout << std::fixed << std::setprecision(1) << "| " << name;
            for (double figure : f) std::cout << " | " << figure;
            std::cout << " |\n";
            run.findings.Print(name);
            return run.findings.Empty() ? 0 : 1;
        }
        ::testing::AddGlobalTestEnvironment(new ImageChecks);
        int status = RUN_ALL_TESTS();
        if (!expecting) {
            if (status == 0) {
                std::cout << name
                          << ": checked, no findings: the emulated routines pass every test and keep every rule\n";
            }
            return status;
        }
        run.findings.Print(name);
        std::set<std::string> found = run.findings.Ids();
        if (status != 0) found.insert(NameOf(Finding::Behaviour));
        if (reporting) {
            int failed = ::testing::UnitTest::GetInstance()->failed_test_count();
            if (status != 0) std::cout << name << ": behaviour: " << failed << " tests failed\n";
            return found.empty() ? 0 : 1;
        }
        if (found == expect) {
            std::cout << name << ": checked, found exactly the expected " << Joined(expect) << "\n";
            return 0;
        }
        std::cout << name << ": checked, expected " << Joined(expect) << ", found " << Joined(found) << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "emulated_test: " << e.what() << "\n";
        return 2;
    }
}
