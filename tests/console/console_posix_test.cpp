// Stream behaviour that needs POSIX to observe: pipes, pseudo-terminals (one
// of them refusing writes) and a device that refuses writes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process_runner.h"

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

// Waits until the process is blocked reading its standard input, as its
// current system call in /proc shows: read on descriptor 0.
bool BlockedReadingInput(const ConsoleProcess &process)
{
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/proc/" + std::to_string(process.id) + "/syscall");
        std::string call;
        if (std::getline(file, call) && call.compare(0, reading.size(), reading) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ConsoleStreams, PipeReceivesNothingUntilTheReadCompletes)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ConsoleRun run;
    run.inputDescriptor = input[0];
    run.outputDescriptor = output[1];
    ConsoleProcess console = StartConsole(run);
    close(input[0]);
    close(output[1]);

    ASSERT_TRUE(BlockedReadingInput(console)) << "the console did not wait for input";
    pollfd ready = {output[0], POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "output reached the pipe before the read";

    ASSERT_EQ(write(input[1], "k\n", 2), 2);
    close(input[1]);
    EXPECT_EQ(ReadFor(output[0], std::chrono::seconds(10)), Expected);
    close(output[0]);
    EXPECT_EQ(WaitForConsole(console).exitStatus, 0);
}

TEST(ConsoleStreams, TerminalShowsThePromptBeforeAnyInput)
{
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(device, F_SETFD, FD_CLOEXEC);
    ConsoleRun run;
    run.inputDescriptor = device;
    run.outputDescriptor = device;
    ConsoleProcess console = StartConsole(run);
    close(device); // the console holds the only copies now

    // The terminal turns each line end into CR LF on the way out.
    std::string screen = ReadFor(terminal, std::chrono::seconds(10), "Press any key...");
    EXPECT_EQ(screen, "Hello World!\r\nPress any key...");
    EXPECT_TRUE(BlockedReadingInput(console)) << "the console did not wait for input";

    ASSERT_EQ(write(terminal, "\n", 1), 1);
    ReadFor(terminal, std::chrono::seconds(10)); // the echo, until the console closes the terminal
    close(terminal);
    EXPECT_EQ(WaitForConsole(console).exitStatus, 0);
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

// On a terminal the console writes unbuffered, so a failed write leaves
// nothing for the final flush to fail on: only the stream's error flag
// tells. A terminal refuses writes with EIO to a background process group
// when TOSTOP is set and the group is orphaned (no member's parent is in
// another group of the same session), as nothing could continue the group
// if the kernel stopped it. The console is started that way: a session
// leader holds the terminal, a child of it starts a group of its own, forks
// the console and exits, and the console, adopted by this process, runs
// only once its group is orphaned. No spawn attribute builds such a tree,
// so this test forks instead of using StartConsole.
TEST(ConsoleStreams, FailedWritesToATerminalAreReportedWithStatusOne)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    termios settings = {};
    ASSERT_EQ(tcgetattr(device, &settings), 0);
    settings.c_lflag |= TOSTOP;
    ASSERT_EQ(tcsetattr(device, TCSANOW, &settings), 0);

    std::string program = ProgramPath("testbed");
    std::string errorPath = ScratchFile("stderr", "");
    int errors = open(errorPath.c_str(), O_WRONLY | O_CLOEXEC);
    int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2]; // the console's process id, then word that it was adopted
    int hold[2];   // the session lasts until this test closes its end
    ASSERT_GE(errors, 0);
    ASSERT_GE(empty, 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);

    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        close(terminal);
        close(hold[1]);
        if (login_tty(device) != 0) _exit(127); // new session, the terminal as its own
        pid_t first = fork();
        if (first == 0) {
            setpgid(0, 0); // a background group
            pid_t group = getpid();
            pid_t console = fork();
            if (console == 0) {
                while (getppid() == group) usleep(1000);
                dup2(empty, 0);
                dup2(errors, 2);
                execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            _exit(write(report[1], &console, sizeof console) == sizeof console ? 0 : 127);
        }
        // Once the first process is gone, the console is this test's child.
        char gone = 0;
        if (waitpid(first, nullptr, 0) != first || write(report[1], &gone, 1) != 1) _exit(127);
        char none;
        _exit(read(hold[0], &none, 1) == 0 ? 0 : 127);
    }
    close(device);
    close(report[1]);
    close(hold[0]);

    pid_t console = -1;
    char gone = 1;
    ASSERT_EQ(read(report[0], &console, sizeof console), static_cast<ssize_t>(sizeof console));
    ASSERT_EQ(read(report[0], &gone, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(console, &status, 0), console);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(errorPath), "testbed: cannot write to standard output: Input/output error\n");
    EXPECT_EQ(ReadFor(terminal, std::chrono::milliseconds(100)), "");

    close(hold[1]);
    EXPECT_EQ(waitpid(leader, &status, 0), leader);
    for (int fd : {terminal, errors, empty, report[0]}) close(fd);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ConsoleStreams, EndOfInputOnAClosedPipeEndsAtOnce)
{
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    close(input[1]);
    std::string out = ScratchFile("stdout", "");
    ConsoleRun run;
    run.inputDescriptor = input[0];
    run.outputPath = out;
    ConsoleProcess console = StartConsole(run);
    close(input[0]);
    EXPECT_EQ(WaitForConsole(console).exitStatus, 0);
    EXPECT_EQ(ReadFile(out), Expected);
}

} // namespace
