// Runs a console program built next to the tests as a real process, with its
// standard streams redirected, and collects what it did.
#ifndef PROCESS_RUNNER_H
#define PROCESS_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

struct ConsoleRun {
    std::string program = "testbed";   // a program built beside the tests
    std::string input;                 // the bytes standard input holds
    bool inputIsNullDevice = false;    // read from the null device instead
    std::vector<std::string> arguments; // after the program name
    std::vector<std::string> environment; // NAME=value; empty means inherit
    bool clearEnvironment = false;     // start with no variables at all
    std::string outputPath;            // standard output goes here if set
#ifndef _WIN32
    // Descriptors the program's standard input and output are taken from
    // instead of files (pipes, a terminal); -1 for none. They should be
    // close-on-exec, so that the program inherits only its own copies.
    int inputDescriptor = -1;
    int outputDescriptor = -1;
#endif
};

struct ConsoleResult {
    int exitStatus = -1; // -1 when the process did not exit normally
    std::string output;  // standard output, byte for byte, when a scratch file took it
    std::string errors;  // standard error
};

// A program started and not yet waited for.
struct ConsoleProcess {
    intptr_t id = -1;       // the process id, or on Windows its handle
    std::string outputPath; // the scratch file holding its output, if any
    std::string errorPath;
};

// The path of a program built next to this test program.
std::string ProgramPath(const std::string &name);

ConsoleProcess StartConsole(const ConsoleRun &run);
ConsoleResult WaitForConsole(const ConsoleProcess &process);

inline ConsoleResult RunConsole(const ConsoleRun &run)
{
    return WaitForConsole(StartConsole(run));
}

// A file in a scratch folder of this test program's, removed when it exits.
std::string ScratchFile(const std::string &name, const std::string &contents);
std::string ReadFile(const std::string &path);

#endif // PROCESS_RUNNER_H
