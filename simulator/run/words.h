// Reads one line of a script word by word. Whatever is wrong with it is a UsageError.
#pragma once

#include "support/clock.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace sim {

class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}

    // Moves over any ';' to the next command; false at the end of the line or at a comment.
    bool next_command();

    std::string word();
    std::string text();
    Time time();
    u32 number(u32 lowest = 0, u32 highest = std::numeric_limits<u32>::max());
    u32 number_or(u32 fallback);

    // Takes the next word only if it is this one.
    bool take(std::string_view expected);

    // The next word must be one of these; gives the value that goes with it.
    template <class Value>
    Value choice(std::initializer_list<std::pair<const char*, Value>> choices)
    {
        std::string expected;
        for (const auto& [name, value] : choices) {
            if (take(name))
                return value;
            expected += (expected.empty() ? "" : "|") + std::string(name);
        }
        refuse(expected);
    }

    bool either(const char* yes, const char* no)
    {
        return choice<bool>({{yes, true}, {no, false}});
    }

    [[noreturn]] void refuse(const std::string& expected);

private:
    std::string_view peek();
    char take_letter();
    char escaped_letter();

    std::string_view rest_;
};

} // namespace sim
