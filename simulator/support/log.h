// The simulator's own messages, and the error that ends a run with one of them.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace sim {

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...);

// Something the user gave cannot be used; the text says what, in one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "subject: reason", from errno.
UsageError system_failure(const std::string& subject);

class Log {
public:
    explicit Log(std::ostream& stream) : stream_(stream) {}

    void say(const std::string& line);

    // A raw terminal does not return the carriage by itself.
    void set_raw(bool raw) { raw_ = raw; }

private:
    std::ostream& stream_;
    bool raw_ = false;
};

} // namespace sim
