// libFuzzer target: the input is a sequence of table operations, run on a
// guarded real table and on the reference model side by side, and checked
// against the linear scan wherever it decides.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "table_exerciser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string failure = ExerciseRangeTable(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "range table differs from the reference model or the linear scan: %s\n",
                     failure.c_str());
        std::abort();
    }
    return 0;
}
