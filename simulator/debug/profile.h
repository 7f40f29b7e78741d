// Counts the instructions executed at each kernel word; skipped idling counts for nothing. The
// counts come out per function, by name, or as the runs of words that executed, by address.
#pragma once

#include "cpu/cp0.h"
#include "debug/image.h"

#include <fstream>

namespace sim {

class Profile {
public:
    // Either file may be unnamed; those named are opened at once, so that a bad name is heard of
    // before the run.
    Profile(const Image& kernel, const std::string& by_function, const std::string& words);

    void count(u32 pc)
    {
        if (const u32 word = (pc - segment::cached) / sizeof(u32); word < kernel_words_.size())
            ++kernel_words_[word];
        else
            ++(pc < segment::cached ? user_ : elsewhere_);
    }

    void write();

private:
    // One line for each function, the busiest first: instructions, share, name.
    void write_by_function(std::ostream& file) const;
    // One line for each run of words that executed, in address order: first address, words.
    void write_executed_words(std::ostream& file) const;

    struct Output {
        std::string path;
        std::ofstream file;
    };
    Output by_function_;
    Output words_;
    const Image& kernel_;
    std::vector<u64> kernel_words_;
    u64 user_ = 0;
    u64 elsewhere_ = 0;
};

} // namespace sim
