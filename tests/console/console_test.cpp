// The console as a real process: what it writes, what it reads, how it ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"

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

std::vector<InputCase> InputCases()
{
    ConsoleRun nullDevice;
    nullDevice.inputIsNullDevice = true;
    ConsoleRun line;
    line.input = "yes\n";
    ConsoleRun bareLineEnd;
    bareLineEnd.input = "\n";
    ConsoleRun noLineEnd;
    noLineEnd.input = "q";
    ConsoleRun manyLines;
    manyLines.input = "first line\nsecond line\n";
    ConsoleRun binary;
    binary.input = std::string("\0\xff\x1a", 3);
    return {
        {"empty input file: end of input at once", ConsoleRun{}},
        {"null device: end of input at once", nullDevice},
        {"one line", line},
        {"a bare line end", bareLineEnd},
        {"one character with no line end", noLineEnd},
        {"more input than is read", manyLines},
        {"bytes that are not text", binary},
    };
}

TEST(ConsoleProcess, WritesBothMessagesAndExitsZeroWhateverTheInput)
{
    for (const InputCase &c : InputCases()) {
        ConsoleResult result = RunConsole(c.run);
        EXPECT_EQ(result.exitStatus, 0) << c.why;
        EXPECT_EQ(result.output, ExpectedOutput()) << c.why;
        EXPECT_EQ(result.errors, "") << c.why;
    }
}

TEST(ConsoleProcess, ArgumentsAndEnvironmentChangeNothing)
{
    ConsoleRun arguments;
    arguments.arguments = {"--help", "-v", "/?", "input.txt", ""};
    ConsoleRun environment;
    environment.environment = {"LANG=de_DE.UTF-8", "LC_ALL=C", "TERM=dumb", "PATH="};
    ConsoleRun noEnvironment;
    noEnvironment.clearEnvironment = true;
    for (ConsoleRun *run : {&arguments, &environment, &noEnvironment}) {
        run->input = "x\n";
        ConsoleResult result = RunConsole(*run);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.output, ExpectedOutput());
        EXPECT_EQ(result.errors, "");
    }
}

} // namespace
