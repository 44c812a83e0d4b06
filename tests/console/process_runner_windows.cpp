/*
 * Starts the program with CreateProcessA, its standard handles opened as inheritable files: a
 * scratch file holding the input or NUL, the caller's output path or a scratch file, and a scratch
 * file for errors. Arguments are joined into one quoted command line, and a non-null environment
 * block replaces the parent's environment. The process handle is kept in ConsoleProcess::id;
 * WaitForConsole waits on it, closes it and reads the scratch files back, so it must be called
 * once per started process.
 */
#include "process_runner.h"

#include <windows.h>

#include <stdexcept>

namespace {

HANDLE OpenInherited(const std::string &path, bool write)
{
    // The handle is created inheritable because CreateProcessA is called with bInheritHandles
    // TRUE; CREATE_ALWAYS empties an output file, and input must already exist.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    return h;
}

// Quotes one argument the way the C runtime splits a command line.
std::string Quote(const std::string &argument)
{
    // Backslashes are counted, not copied, until the next character shows whether they precede a
    // quote: a\"b becomes "a\\\"b", with 2·1+1 backslashes.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

} // namespace

std::string ProgramPath(const std::string &name)
{
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A result equal to MAX_PATH means the path was cut short.
    if (n == 0 || n == MAX_PATH) throw std::runtime_error("cannot find this program's path");
    std::string path(self, n);
    // With no separator, npos + 1 wraps to 0, and the result is the name alone.
    return path.substr(0, path.find_last_of("\\/") + 1) + name + ".exe";
}

ConsoleProcess StartConsole(const ConsoleRun &run)
{
    ConsoleProcess process;
    std::string in = run.inputIsNullDevice ? "NUL" : ScratchFile("stdin", run.input);
    std::string out = run.outputPath;
    if (out.empty()) out = process.outputPath = ScratchFile("stdout", "");
    process.errorPath = ScratchFile("stderr", "");

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = OpenInherited(in, false);
    startup.hStdOutput = OpenInherited(out, true);
    startup.hStdError = OpenInherited(process.errorPath, true);

    std::string program = ProgramPath(run.program);
    std::string commandLine = Quote(program);
    for (const std::string &a : run.arguments) commandLine += " " + Quote(a);

    // An environment block: NAME=value strings, each ending in NUL, and one
    // more NUL at the end. Null means inherit.
    std::string block;
    for (const std::string &v : run.environment) block += v + '\0';
    block += '\0';
    // A non-null block means the child gets only the listed variables; the ANSI block matches the
    // zero creation flags.
    void *environment = run.clearEnvironment || !run.environment.empty() ? block.data() : nullptr;

    PROCESS_INFORMATION started = {};
    // The command line is passed as a writable buffer, since CreateProcessA may modify it.
    BOOL ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                             environment, nullptr, &startup, &started);
    // The child has its own inherited copies, so the parent closes its handles on both success and
    // failure.
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!ok) throw std::runtime_error("cannot start " + program);
    CloseHandle(started.hThread);
    process.id = reinterpret_cast<intptr_t>(started.hProcess);
    return process;
}

ConsoleResult WaitForConsole(const ConsoleProcess &process)
{
    auto handle = reinterpret_cast<HANDLE>(process.id);
    WaitForSingleObject(handle, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    CloseHandle(handle);

    ConsoleResult result;
    // Every exit code is reported as is; there is no -1 case as on POSIX.
    result.exitStatus = static_cast<int>(code);
    if (!process.outputPath.empty()) result.output = ReadFile(process.outputPath);
    result.errors = ReadFile(process.errorPath);
    return result;
}
