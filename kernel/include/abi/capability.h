// The privileges that a task may hold, by their bit in a capability set.
#pragma once

#include "abi/types.h"

// Numbers the privileges so that a whole set fits in one 32-bit word. An enumerator is a bit
// position, which capability_bit turns into a mask, and the data record carries three such sets
// beside a header with a version and a process id.
enum class capability : u8 {
    chown = 0,
    dac_override = 1,
    dac_read_search = 2,
    file_owner = 3,
    keep_set_id = 4,
    kill = 5,
    set_gid = 6,
    set_uid = 7,
    set_capabilities = 8,
    immutable = 9,
    net_bind_service = 10,
    net_admin = 12,
    net_raw = 13,
    ipc_lock = 14,
    ipc_owner = 15,
    sys_module = 16,
    sys_chroot = 18,
    sys_ptrace = 19,
    sys_admin = 21,
    sys_boot = 22,
    sys_nice = 23,
    sys_resource = 24,
    sys_time = 25,
    sys_tty_config = 26,
};

using capability_set = u32;

// Includes the bits that have no enumerator, such as 11, so it is more than the union of the named
// ones.
constexpr capability_set ALL_CAPABILITIES = ~0U;

constexpr capability_set capability_bit(capability which)
{
    // For net_admin, 12, this gives 0x1000. A position must stay below 32, or the shift is
    // undefined.
    return 1U << static_cast<unsigned>(which);
}

constexpr u32 CAPABILITY_VERSION = 0x19980330;

struct capability_header {
    u32 version;
    pid_t pid;
};
static_assert(sizeof(capability_header) == 8);

struct capability_data {
    capability_set effective;
    capability_set permitted;
    capability_set inheritable;
};
static_assert(sizeof(capability_data) == 12);
