// The test console: runs one fixed scenario against the range table, then
// writes two messages and waits for one character.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "context_call.h"
#include "range_table.h"

namespace {

// The scenario's calls are written out here, each its own call site, as a
// driver would make them; their one home is TESTBED_SCENARIO in
// cmake/TestbedScenario.cmake, which the traced console test holds every
// call, argument and result of this function to.
const uint32_t ScenarioCapacity = 10;

// On a terminal each message must be on screen before its write returns, so
// that "Press any key..." is visible while the program waits; Windows does
// this by itself, but glibc line-buffers a terminal. To a file or a pipe the
// text stays buffered and goes out at exit, after the read.
void MatchConsoleBuffering()
{
    if (isatty(fileno(stdout))) {
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
}

} // namespace

int main()
{
    MatchConsoleBuffering();
    errno = 0; // isatty leaves ENOTTY behind for files and pipes

    int32_t result = 0;
    // An indirect call with a context pointer, the shape of a driver callback.
    int32_t contextCallResult = CallWithContext(TestContextRoutine, &result);
    (void)contextCallResult;

    alignas(RANGE_TABLE) unsigned char storage[RANGE_TABLE_SIZE(ScenarioCapacity)];
    RANGE_TABLE *table = reinterpret_cast<RANGE_TABLE *>(storage);
    RangeTableInitialize(table, ScenarioCapacity);

    result = RangeTableInsert(table, 1, 100);
    result = RangeTableInsert(table, 2, 100);
    result = RangeTableInsert(table, 2, 10);
    result = RangeTableFind(table, 3);
    result = RangeTableFind(table, 20);
    result = RangeTableFind(table, 300);
    (void)result;

    std::printf("Hello World!\n");
    std::printf("Press any key...");

    int character = std::getchar();
    (void)character;

    // Buffered text reaches a file or a pipe only now; a failure to write it
    // is the one thing this program reports.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno;
        std::fprintf(stderr, "testbed: cannot write to standard output: %s\n",
                     error != 0 ? std::strerror(error) : "write error");
        return 1;
    }
    return 0;
}
