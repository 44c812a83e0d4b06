#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

extern char **environ;

std::string TestbedPath()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "testbed";
}

ConsoleResult RunConsole(const ConsoleRun &run)
{
    std::string in = run.inputIsNullDevice ? "/dev/null" : ScratchFile("stdin", run.input);
    std::string out = run.outputPath.empty() ? ScratchFile("stdout", "") : run.outputPath;
    std::string err = ScratchFile("stderr", "");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);

    std::string program = TestbedPath();
    std::vector<char *> argv{program.data()};
    std::vector<std::string> arguments = run.arguments;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> variables = run.environment;
    std::vector<char *> envp;
    if (!run.clearEnvironment && variables.empty()) {
        for (char **e = environ; *e != nullptr; e++) envp.push_back(*e);
    }
    for (std::string &v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    int status = 0;
    waitpid(pid, &status, 0);
    ConsoleResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.outputPath.empty()) result.output = ReadFile(out);
    result.errors = ReadFile(err);
    return result;
}
