// lock: holds a lock on the whole of a file for a while, so that a user can watch one at work.

#include "commands/commands.h"

void command_lock(const invocation& call)
{
    const char* path = call.operands[0];
    time_span left{.seconds = call.operands.size() > 1 ? number_operand(call.operands[1]) : 0};
    descriptor file{sys::open(path, O_RDWR)};
    if (!check(path, file))
        return;
    lock_record whole = {.type = F_WRLCK, .whence = SEEK_SET};
    if (!check(path, sys::fcntl(file, call.has('n') ? F_SETLK : F_SETLKW, &whole)))
        return;
    // Being stopped and continued ends the wait early.
    while (sys::nanosleep(&left, &left) == -EINTR) {
    }
}
