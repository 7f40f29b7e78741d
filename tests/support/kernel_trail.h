// For modules that test the order in which things happen in the kernel.
#pragma once

#include "core/scheduler.h"
#include "support/check.h"

#include <utility>

// Routines leave a mark each.
struct trail {
    char text[128];
    size_t length;

    void note(char mark)
    {
        if (length < sizeof text)
            text[length++] = mark;
    }

    // The marks since the last call.
    std::string_view marks() { return {text, std::exchange(length, 0)}; }
};

inline constinit trail events{};

// A mark as the data of a timer, a queue item or a thread.
inline void* mark(const char* letter)
{
    return const_cast<char*>(letter);
}

inline void note_mark(void* letter)
{
    events.note(*static_cast<char*>(letter));
}
