/*
 * Builds the text of messages and errors and writes log lines, flushing each one. format() runs
 * vsnprintf twice, first to measure and then to fill.
 */
#include "support/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sim {

std::string format(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    std::string text(std::vsnprintf(nullptr, 0, pattern, arguments), '\0');
    va_end(arguments);

    // The first pass used up the list, so it is started again.
    va_start(arguments, pattern);
    std::vsnprintf(text.data(), text.size() + 1, pattern, arguments);
    va_end(arguments);
    return text;
}

UsageError system_failure(const std::string& subject)
{
    return UsageError(subject + ": " + std::strerror(errno));
}

void Log::say(const std::string& line)
{
    stream_ << "orvek-sim: " + line + (raw_ ? "\r\n" : "\n") << std::flush;
}

} // namespace sim
