// Runs a piece of code on every way out of a scope, unless it was dismissed:
//
//     scope_exit undo{[&] { kfree(record); }};
//     if (int error = step())
//         return error;
//     undo.dismiss();
#pragma once

#include "lib/types.h"

template <typename Action>
class [[nodiscard]] scope_exit : pinned {
public:
    explicit scope_exit(Action action) : action_(action) {}

    ~scope_exit()
    {
        if (armed_)
            action_();
    }

    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};
