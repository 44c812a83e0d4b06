/*
 * Starts the program with posix_spawn, with file actions that give the child its three standard
 * streams: a caller's descriptor duplicated, or a file opened by path. The path is the null
 * device, a scratch file holding the input, the caller's output path or a fresh scratch file.
 * Standard error always goes to a fresh scratch file. WaitForConsole reaps the process by id and
 * then reads back the scratch files that StartConsole recorded in ConsoleProcess.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char **environ;

std::string ProgramPath(const std::string &name)
{
    // /proc/self/exe names the running test binary, so the program is found beside it whatever the
    // working directory.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

ConsoleProcess StartConsole(const ConsoleRun &run)
{
    ConsoleProcess process;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);

    std::string in;
    if (run.inputDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, run.inputDescriptor, 0);
    } else {
        in = run.inputIsNullDevice ? "/dev/null" : ScratchFile("stdin", run.input);
        // The parent has already created the scratch file, so opening it read-only in the child
        // needs no O_CREAT and no mode.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    }
    std::string out = run.outputPath;
    if (run.outputDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, run.outputDescriptor, 1);
    } else {
        // outputPath is recorded only for a scratch file, so result.output stays empty when output
        // went to a caller's path or descriptor.
        if (out.empty()) out = process.outputPath = ScratchFile("stdout", "");
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    }
    process.errorPath = ScratchFile("stderr", "");
    posix_spawn_file_actions_addopen(&actions, 2, process.errorPath.c_str(), O_WRONLY | O_TRUNC, 0);

    std::string program = ProgramPath(run.program);
    // posix_spawn wants non-const char pointers, so argv points into local copies, which must
    // outlive the call.
    std::vector<char *> argv{program.data()};
    std::vector<std::string> arguments = run.arguments;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> variables = run.environment;
    std::vector<char *> envp;
    // The parent's environment is used only when nothing is asked; given {"TERM=dumb"}, the child
    // gets that one variable alone.
    if (!run.clearEnvironment && variables.empty()) {
        for (char **e = environ; *e != nullptr; e++) envp.push_back(*e);
    }
    for (std::string &v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    process.id = pid;
    return process;
}

ConsoleResult WaitForConsole(const ConsoleProcess &process)
{
    int status = 0;
    ConsoleResult result;
    // exitStatus stays -1 if waitpid fails or a signal ended the process.
    if (waitpid(static_cast<pid_t>(process.id), &status, 0) == process.id && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    if (!process.outputPath.empty()) result.output = ReadFile(process.outputPath);
    result.errors = ReadFile(process.errorPath);
    return result;
}
