/*
 * Keeps one folder per test process in the temporary directory, named by process id, created at
 * static initialization and removed at exit. ScratchFile prefixes each name with a running count,
 * so repeated names such as "stdout" never collide: the third call with "stderr" gives 3-stderr.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "process_runner.h"

namespace {

// A fresh folder for one test program's files, removed when it exits.
class ScratchFolder {
public:
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("testbed-tests-" + std::to_string(getpid())))
    {
        // This clears files left behind by an earlier process that had the same id.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder()
    {
        // The error_code overload keeps the destructor from throwing during exit.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &Path() const { return path_; }

private:
    std::filesystem::path path_;
};

const ScratchFolder scratch;
int sequence = 0;

} // namespace

std::string ScratchFile(const std::string &name, const std::string &contents)
{
    std::string path = (scratch.Path() / (std::to_string(++sequence) + "-" + name)).string();
    // The temporary stream writes the bytes unchanged and closes at the end of the statement, so
    // the file is complete before its path is returned.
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
