// Runs the built test console as a real process, with its standard streams
// redirected to files, and collects what it did.
#ifndef PROCESS_RUNNER_H
#define PROCESS_RUNNER_H

#include <string>
#include <vector>

struct ConsoleRun {
    std::string input;                 // the bytes standard input holds
    bool inputIsNullDevice = false;    // read from the null device instead
    std::vector<std::string> arguments; // after the program name
    std::vector<std::string> environment; // NAME=value; empty means inherit
    bool clearEnvironment = false;     // start with no variables at all
    std::string outputPath;            // standard output goes here if set
};

struct ConsoleResult {
    int exitStatus = -1; // -1 when the process did not exit normally
    std::string output;  // standard output, byte for byte
    std::string errors;  // standard error
};

// The console program, built next to the test program.
std::string TestbedPath();

ConsoleResult RunConsole(const ConsoleRun &run);

// A file in a scratch folder of this test program's, removed when it exits.
std::string ScratchFile(const std::string &name, const std::string &contents);
std::string ReadFile(const std::string &path);

#endif // PROCESS_RUNNER_H
