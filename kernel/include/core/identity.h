// Who the current task is, and what the system calls itself.
#pragma once

#include "abi/system.h"
#include "core/semaphore.h"
#include "core/task.h"

namespace secure_bit {
constexpr u32 no_root = 0x1;         // uid 0 is nothing special
constexpr u32 no_setuid_fixup = 0x4; // changing uids leaves the capabilities alone
} // namespace secure_bit

extern u32 securebits;

// As `capable`, for the few places that go by the effective uid.
inline bool is_superuser()
{
    if ((securebits & secure_bit::no_root) || current->euid != 0)
        return false;
    current->flags |= task_flag::used_privilege;
    return true;
}

// Whether `group` is the file-system gid or a supplementary group of the current task.
bool in_group_p(gid_t group);

extern utsname system_utsname;
extern counting_sem uts_sem; // guards `system_utsname`

// One line, with its newline.
extern const char version_banner[];
