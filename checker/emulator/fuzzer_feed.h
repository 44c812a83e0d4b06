// The fuzzer's feed: each edge between blocks of emulated code counted in
// counters the fuzzer steers by (libFuzzer's extra counters), so that a new
// path through an image's code counts as new coverage.
#ifndef FUZZER_FEED_H
#define FUZZER_FEED_H

#include <cstddef>
#include <cstdint>

class FuzzerFeed {
public:
    void Attach(uint8_t *counters, size_t size)
    {
        counters_ = size ? counters : nullptr;
        size_ = size;
    }

    void OnBlock(uint64_t address)
    {
        if (!counters_) return;
        counters_[((previous_ << 1) ^ address) % size_]++;
        previous_ = address;
    }

private:
    uint8_t *counters_ = nullptr;
    size_t size_ = 0;
    uint64_t previous_ = 0;
};

#endif // FUZZER_FEED_H
