// Counts the instructions executed in each kernel function; skipped idling counts for nothing.
#pragma once

#include "cpu/cp0.h"
#include "debug/image.h"

#include <fstream>

namespace sim {

class Profile {
public:
    Profile(const std::string& path, const Image& kernel);

    void count(u32 pc)
    {
        if (const u32 word = (pc - segment::cached) / sizeof(u32); word < kernel_words_.size())
            ++kernel_words_[word];
        else
            ++(pc < segment::cached ? user_ : elsewhere_);
    }

    // One line for each function, the busiest first: instructions, share, name.
    void write();

private:
    std::string path_;
    std::ofstream file_;
    const Image& kernel_;
    std::vector<u64> kernel_words_;
    u64 user_ = 0;
    u64 elsewhere_ = 0;
};

} // namespace sim
