// Fault rules that come as lines through a descriptor, a few bytes at a time.
#pragma once

#include "runtime/calls.h"

#include <string.h>
#include <string_view>

namespace nfs_faults {

// The rules that come as lines through a descriptor, a few at a time.
class rule_lines {
public:
    // Reads what `descriptor` has, and hands each whole line to `take`.
    template <typename Take>
    void read(int descriptor, Take take)
    {
        const long got = sys::read(descriptor, pending_ + filled_, sizeof pending_ - filled_);
        if (got <= 0)
            return;
        filled_ += size_t(got);
        std::string_view text(pending_, filled_);
        size_t taken = 0;
        for (size_t end = text.find('\n'); end != text.npos; end = text.find('\n', taken)) {
            take(text.substr(taken, end - taken));
            taken = end + 1;
        }
        memmove(pending_, pending_ + taken, filled_ - taken);
        filled_ -= taken;
        if (filled_ == sizeof pending_)
            filled_ = 0; // a line longer than any rule
    }

private:
    static constexpr size_t ROOM = 512;
    char pending_[ROOM];
    size_t filled_ = 0;
};

} // namespace nfs_faults
