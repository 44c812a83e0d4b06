// Stream behaviour that needs POSIX to observe: pipes, a pseudo-terminal and
// a device that refuses writes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "process_runner.h"

extern char **environ;

namespace {

const char *const Expected = "Hello World!\nPress any key...";

// Reads what fd offers within the time given; stops early at end of file or
// once the text holds `until`.
std::string ReadFor(int fd, std::chrono::milliseconds limit, const std::string &until = "")
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (!until.empty() && text.find(until) != std::string::npos) break;
    }
    return text;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StillRunning(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

TEST(ConsoleStreams, PipeReceivesNothingUntilTheReadCompletes)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string program = TestbedPath();
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);

    EXPECT_EQ(ReadFor(output[0], std::chrono::milliseconds(500)), "");
    EXPECT_TRUE(StillRunning(pid)) << "the console did not wait for input";

    ASSERT_EQ(write(input[1], "k\n", 2), 2);
    close(input[1]);
    EXPECT_EQ(ReadFor(output[0], std::chrono::seconds(10)), Expected);
    close(output[0]);
    EXPECT_EQ(WaitForExit(pid), 0);
}

TEST(ConsoleStreams, TerminalShowsThePromptBeforeAnyInput)
{
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string program = TestbedPath();
        char *argv[] = {program.data(), nullptr};
        execv(program.c_str(), argv);
        _exit(127);
    }

    // The terminal turns each line end into CR LF on the way out.
    std::string screen = ReadFor(terminal, std::chrono::seconds(10), "Press any key...");
    EXPECT_EQ(screen, "Hello World!\r\nPress any key...");
    EXPECT_TRUE(StillRunning(pid)) << "the console did not wait for input";

    ASSERT_EQ(write(terminal, "\n", 1), 1);
    ReadFor(terminal, std::chrono::seconds(10)); // the echo, until the terminal closes
    close(terminal);
    EXPECT_EQ(WaitForExit(pid), 0);
}

TEST(ConsoleStreams, UnwritableOutputIsReportedWithStatusOne)
{
    ConsoleRun run;
    run.input = "x\n";
    run.outputPath = "/dev/full";
    ConsoleResult result = RunConsole(run);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "testbed: cannot write to standard output: No space left on device\n");
}

TEST(ConsoleStreams, EndOfInputOnAClosedPipeEndsAtOnce)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    close(input[1]);
    std::string out = ScratchFile("stdout", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    std::string program = TestbedPath();
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    EXPECT_EQ(WaitForExit(pid), 0);
    EXPECT_EQ(ReadFile(out), Expected);
}

} // namespace
