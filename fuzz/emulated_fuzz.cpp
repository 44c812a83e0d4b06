// libFuzzer target for a built image's routines on the emulated CPU: the
// same input as range_table_fuzz, run through the exerciser on the image's
// own machine code, every call audited as emulated_test audits it. The
// image is the directory checker/extract_image.py wrote, named at
// build time (TESTBED_FUZZ_EMULATED_IMAGE). The emulated code's block edges
// feed libFuzzer's extra counters, so that new paths through the image's
// code count as new coverage.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "emulated_routines.h"
#include "emulator.h"
#include "table_exerciser.h"

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t EdgeCounters[1 << 12];

struct EmulatedImage {
    ImageFiles image;
    Findings findings;
    std::unique_ptr<Emulator> emulator;
    std::unique_ptr<EmulatedRoutines> routines;
};

EmulatedImage *Image()
{
    static EmulatedImage *image = [] {
        auto *e = new EmulatedImage;
        try {
            e->image = LoadImageFiles(TESTBED_FUZZ_EMULATED_IMAGE);
            e->emulator = std::make_unique<Emulator>(e->image, RANGE_TABLE_STACK_BUDGET, e->findings);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "emulated_fuzz: %s\n", error.what());
            std::exit(2);
        }
        e->emulator->CountEdges(EdgeCounters, sizeof EdgeCounters);
        e->routines = std::make_unique<EmulatedRoutines>(*e->emulator, e->findings, false);
        return e;
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EmulatedImage *e = Image();
    std::string failure = ExerciseRangeTable(data, size, *e->routines);
    if (!failure.empty() || !e->findings.Empty()) {
        std::fprintf(stderr, "%s: the emulated routines differ from the reference model or break a rule%s%s\n",
                     e->image.name.c_str(), failure.empty() ? "" : ": ", failure.c_str());
        e->findings.Print(e->image.name);
        std::abort();
    }
    return 0;
}
