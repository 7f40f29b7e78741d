/*
 * Holds one counter for each word of the kernel's loaded bytes and turns the table into two
 * reports when the run is over. The constructor opens the files and sizes the table, count fills
 * it, and write then produces whichever reports have a path.
 */
#include "debug/profile.h"

#include "support/log.h"

#include <algorithm>
#include <map>

namespace sim {

namespace {

void open_output(const std::string& path, std::ofstream& file)
{
    if (path.empty())
        return;
    file.open(path);
    if (!file)
        throw system_failure(path);
}

} // namespace

Profile::Profile(const Image& kernel, const std::string& by_function, const std::string& words)
    : by_function_{by_function, {}}, words_{words, {}}, kernel_(kernel)
{
    open_output(by_function, by_function_.file);
    open_output(words, words_.file);
    u32 end = 0;
    // Measured by the bytes from the file, not the size in memory, so a zero-filled tail gets no
    // counters.
    for (const Image::Segment& part : kernel.segments)
        end = std::max(end, (part.address & segment::offset) + u32(part.bytes.size()));
    kernel_words_.resize(end / sizeof(u32));
}

void Profile::write()
{
    for (auto [output, writer] : {std::pair(&by_function_, &Profile::write_by_function),
                                  std::pair(&words_, &Profile::write_executed_words)}) {
        if (output->path.empty())
            continue;
        (this->*writer)(output->file);
        // Flushing here brings a failed write, such as on a full disk, to light while it can still
        // be reported.
        if (!output->file.flush())
            throw system_failure(output->path);
    }
}

void Profile::write_by_function(std::ostream& file) const
{
    std::map<std::string, u64> by_name{{"(user programs)", user_}, {"(modules)", elsewhere_}};
    u64 total = user_ + elsewhere_;
    for (u32 word = 0; word < kernel_words_.size(); ++word) {
        if (!kernel_words_[word])
            continue;
        // Overloads share a name once their parameters are gone, so their counts add up in one
        // row.
        const Symbol* function = kernel_.function_at(segment::cached + word * sizeof(u32));
        by_name[function ? function->name : "(vectors)"] += kernel_words_[word];
        total += kernel_words_[word];
    }

    using Row = std::pair<std::string, u64>;
    std::vector<Row> rows(by_name.begin(), by_name.end());
    // The swapped operands sort counts downwards and, among equal counts, names upwards.
    std::ranges::sort(rows, [](const Row& a, const Row& b) {
        return std::tie(b.second, a.first) < std::tie(a.second, b.first);
    });
    for (const auto& [name, count] : rows)
        if (count)
            file << format("%12lu %6.2f%% %s\n", count, 100.0 * double(count) / double(total),
                           name.c_str());
}

void Profile::write_executed_words(std::ostream& file) const
{
    for (u32 word = 0; word < kernel_words_.size(); ++word) {
        if (!kernel_words_[word])
            continue;
        // If words 5, 6 and 7 executed, `first` is 5, `word` stops at 7, and the length is 7 + 1 -
        // 5 = 3.
        const u32 first = word;
        while (word + 1 < kernel_words_.size() && kernel_words_[word + 1])
            ++word;
        file << format("%08x %u\n", segment::cached + first * u32(sizeof(u32)), word + 1 - first);
    }
}

} // namespace sim
