#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// A fresh folder for one test program's files, removed when it exits.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/testbed-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

const ScratchFolder scratch;

int sequence = 0;

} // namespace

std::string TestbedPath()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "testbed";
}

std::string ScratchFile(const std::string &name, const std::string &contents)
{
    std::string path = scratch.Path() + "/" + std::to_string(++sequence) + "-" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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
