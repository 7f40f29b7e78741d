#include "debug/profile.h"

#include "support/log.h"

#include <algorithm>
#include <map>

namespace sim {

Profile::Profile(const std::string& path, const Image& kernel)
    : path_(path), file_(path), kernel_(kernel)
{
    if (!file_)
        throw system_failure(path);
    u32 end = 0;
    for (const Image::Segment& part : kernel.segments)
        end = std::max(end, (part.address & segment::offset) + u32(part.bytes.size()));
    kernel_words_.resize(end / sizeof(u32));
}

void Profile::write()
{
    std::map<std::string, u64> by_name{{"(user programs)", user_}, {"(modules)", elsewhere_}};
    u64 total = user_ + elsewhere_;
    for (u32 word = 0; word < kernel_words_.size(); ++word) {
        if (!kernel_words_[word])
            continue;
        const Symbol* function = kernel_.function_at(segment::cached + word * sizeof(u32));
        by_name[function ? function->name : "(vectors)"] += kernel_words_[word];
        total += kernel_words_[word];
    }

    using Row = std::pair<std::string, u64>;
    std::vector<Row> rows(by_name.begin(), by_name.end());
    std::ranges::sort(rows, [](const Row& a, const Row& b) {
        return std::tie(b.second, a.first) < std::tie(a.second, b.first);
    });
    for (const auto& [name, count] : rows)
        if (count)
            file_ << format("%12lu %6.2f%% %s\n", count, 100.0 * double(count) / double(total),
                            name.c_str());
    if (!file_.flush())
        throw system_failure(path_);
}

} // namespace sim
