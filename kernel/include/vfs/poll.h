// How a poll operation has its caller woken when the answer may have changed.
#pragma once

#include "abi/poll.h"
#include "core/wait.h"
#include "vfs/forward.h"

void __pollwait(open_file& file, wait_head& head, poll_wait_table& table);

// Call it before looking at the state that `head` announces.
inline void poll_wait(open_file& file, wait_head& head, poll_wait_table* table)
{
    if (table)
        __pollwait(file, head, *table);
}
