// The console as a real process: what it writes, what it reads, how it ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_scenario.h"
#include "process_runner.h"
#include "reference_table.h"

namespace {

#ifdef _WIN32
const char *const LineEnd = "\r\n"; // text mode writes the platform's line end
#else
const char *const LineEnd = "\n";
#endif

std::string ExpectedOutput()
{
    return std::string("Hello World!") + LineEnd + "Press any key...";
}

struct InputCase {
    const char *why;
    ConsoleRun run;
};

ConsoleRun WithInput(const std::string &input)
{
    ConsoleRun run;
    run.input = input;
    return run;
}

std::vector<InputCase> InputCases()
{
    ConsoleRun nullDevice;
    nullDevice.inputIsNullDevice = true;
    return {
        {"empty input file: end of input at once", WithInput("")},
        {"null device: end of input at once", nullDevice},
        {"one line", WithInput("yes\n")},
        {"a bare line end", WithInput("\n")},
        {"one character with no line end", WithInput("q")},
        {"more input than is read", WithInput("first line\nsecond line\n")},
        {"bytes that are not text", WithInput(std::string("\0\xff\x1a", 3))},
    };
}

// Each run writes both messages, nothing on standard error, and exits 0.
void ExpectTheUsualRun(const std::vector<InputCase> &cases)
{
    for (const InputCase &c : cases) {
        ConsoleResult result = RunConsole(c.run);
        EXPECT_EQ(result.exitStatus, 0) << c.why;
        EXPECT_EQ(result.output, ExpectedOutput()) << c.why;
        EXPECT_EQ(result.errors, "") << c.why;
    }
}

TEST(ConsoleProcess, WritesBothMessagesAndExitsZeroWhateverTheInput)
{
    ExpectTheUsualRun(InputCases());
}

TEST(ConsoleProcess, ArgumentsAndEnvironmentChangeNothing)
{
    ConsoleRun arguments = WithInput("x\n");
    arguments.arguments = {"--help", "-v", "/?", "input.txt", ""};
    ConsoleRun environment = WithInput("x\n");
    environment.environment = {"LANG=de_DE.UTF-8", "LC_ALL=C", "TERM=dumb", "PATH="};
    ConsoleRun noEnvironment = WithInput("x\n");
    noEnvironment.clearEnvironment = true;
    ExpectTheUsualRun({
        {"arguments", arguments},
        {"a different environment", environment},
        {"no environment at all", noEnvironment},
    });
}

// The scenario, observed call by call: the console linked from the same
// objects with every call to the range table and the context call traced on
// standard error. The program prints none of these results, so this is the
// only place they show. Each call must be the scenario's, with its result;
// the table after it, what the reference model holds after the same calls.
// Standard output must not change.
std::string TableLine(const ReferenceTable &model)
{
    std::string line = "  Capacity " + std::to_string(model.Capacity()) + ", Count " +
                       std::to_string(model.Entries().size()) + ":";
    std::vector<RANGE_ENTRY> slots = model.Entries();
    slots.resize(model.Capacity(), RANGE_ENTRY{0, 0, 0});
    for (const RANGE_ENTRY &e : slots) {
        line += " {" + std::to_string(e.Start) + ", " + std::to_string(e.End) + ", " +
                std::to_string(e.Id) + "}";
    }
    return line;
}

TEST(ConsoleScenario, EveryCallOfTheEntryFunctionHasItsArgumentsResultAndTable)
{
    std::vector<std::string> expected = {
        "CallWithContext(TestContextRoutine, a context on the caller's stack holding 0) = 1, "
        "the context then holding 0"};
    ReferenceTable model;
    for (const ScenarioCall &call : ScenarioCalls) {
        const std::string table = "the table on the caller's stack, ";
        const std::string a = std::to_string(call.arguments[0]);
        const std::string result = " = " + std::to_string(call.result);
        switch (call.routine) {
        case ScenarioRoutine::RangeTableInitialize:
            model.Initialize(call.arguments[0]);
            expected.push_back("RangeTableInitialize(" + table + a + ")");
            break;
        case ScenarioRoutine::RangeTableInsert:
            model.Insert(call.arguments[0], call.arguments[1]);
            expected.push_back("RangeTableInsert(" + table + a + ", " +
                               std::to_string(call.arguments[1]) + ")" + result);
            break;
        case ScenarioRoutine::RangeTableFind:
            expected.push_back("RangeTableFind(" + table + a + ")" + result);
            break;
        }
        expected.push_back(TableLine(model));
    }
    std::string trace;
    for (const std::string &line : expected) trace += line + LineEnd;

    ConsoleRun run;
    run.program = "testbed_traced";
    run.input = "x\n";
    ConsoleResult result = RunConsole(run);
    EXPECT_EQ(result.errors, trace);
    EXPECT_EQ(result.output, ExpectedOutput());
    EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
