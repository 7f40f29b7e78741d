// Applying a command's redirections.
#pragma once

#include "lib/types.h"
#include "sh/syntax.h"

// A redirection names one digit, so the shell keeps its own descriptors from here up.
constexpr int first_private_descriptor = 10;

// A copy out of the way of redirections that no program inherits, or the negative error number.
int private_copy(int descriptor);

// Redirects while it lives.
class redirected : pinned {
public:
    explicit redirected(const std::vector<redirection>& redirections);
    ~redirected();

    // The reason has been printed.
    bool failed() const { return failed_; }

private:
    struct saved_descriptor {
        int number;
        int copy; // negative if it was closed
    };

    std::vector<saved_descriptor> saved_;
    bool failed_ = false;
};
