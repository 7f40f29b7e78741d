// The one system call through which all of System V IPC is reached, and who may use an object.

#include "core/ipc.h"

#include "calls.h"
#include "core/identity.h"
#include "table.h"

namespace {

// Unpacks the single IPC system call into calls on message queues, semaphores and shared memory,
// and keeps the access rules for their objects. `sys_ipc` picks the handler, going through a small
// helper where an argument or a result lies in user memory. Use of an object is judged by its mode
// bits, while changing or removing it takes its owner, its creator or a privilege.
bool is_owner(const ipc_permission& permission)
{
    return current->euid == permission.creator_uid || current->euid == permission.uid;
}

long control_semaphores(int id, int number, int command, user_ptr<const address_t> place)
{
    if (!place)
        return -EINVAL;
    address_t argument;
    if (int error = user_read_value(argument, place))
        return error;
    return sys_semctl(id, number, command, argument);
}

long receive_in_old_form(int id, user_ptr<const old_receive_arguments> place, int size, u32 flags)
{
    if (!place)
        return -EINVAL;
    old_receive_arguments arguments;
    if (int error = user_read_value(arguments, place))
        return error;
    return sys_msgrcv(id, user_ptr<s32>{arguments.buffer}, size, arguments.type, flags);
}

long attach(unsigned version, int id, address_t wanted, u32 flags, user_ptr<address_t> result)
{
    constexpr unsigned kernel_version = 1;
    // This version of the call is open only to callers whose address segment is the kernel's.
    if (version == kernel_version && current->thread.segment != address_segment::kernel)
        return -EINVAL;

    address_t address;
    if (long error = sys_shmat(id, wanted, flags, address))
        return error;
    return user_write_value(address, result);
}

} // namespace

int ipc_check_permission(const ipc_permission& permission, u32 wanted)
{
    constexpr unsigned owner_shift = 6, group_shift = 3, one_class = 7;
    u32 granted = permission.mode;
    if (is_owner(permission))
        granted >>= owner_shift;
    else if (in_group_p(permission.creator_gid) || in_group_p(permission.gid))
        granted >>= group_shift;

    // The wanted bits of all three classes are folded into the lowest three and compared with
    // those of the caller's one class. For mode 0640, a group member who wants 0600 has 4 granted
    // and 6 wanted, so 2 is missing and only the capability helps. An owner is held to the owner
    // bits even where the group has more.
    u32 missing = (wanted | wanted >> group_shift | wanted >> owner_shift) & ~granted & one_class;
    return missing && !capable(capability::ipc_owner) ? -EACCES : 0;
}

bool may_administer(const ipc_permission& permission)
{
    return is_owner(permission) || capable(capability::sys_admin);
}

void change_ownership(ipc_permission& permission, const ipc_permission& wanted)
{
    permission.uid = wanted.uid;
    permission.gid = wanted.gid;
    // Mode bits outside `IPC_MODE_BITS` survive. The creator's ids are left alone too, so a
    // creator who gives an object away still passes `is_owner`.
    permission.mode = (permission.mode & ~IPC_MODE_BITS) | (wanted.mode & IPC_MODE_BITS);
}

void print_owners(bounded_writer& out, const ipc_permission& permission)
{
    out.print(" %5u %5u %5u %5u ", permission.uid, permission.gid, permission.creator_uid,
              permission.creator_gid);
}

BOOT_CODE void add_ipc_listing(const char* path, int (*reader)(proc_read&))
{
    if (proc_node* entry = create_proc_entry(path, 0, nullptr))
        entry->text_reader = reader;
}

BOOT_CODE void ipc_init()
{
    sem_set_init();
    msg_queue_init();
    shm_segment_init();
}

long sys_ipc(u32 call, int first, int second, address_t third, address_t pointer, s32 fifth)
{
    unsigned version = call >> IPC_VERSION_SHIFT;
    user_ptr<void> buffer{pointer};

    switch (static_cast<ipc_call>(call)) {
    case ipc_call::semop:
        return sys_semop(first, buffer.as<const semaphore_operation>(), second);
    case ipc_call::semget:
        return sys_semget(first, second, third);
    case ipc_call::semctl:
        return control_semaphores(first, second, static_cast<int>(third),
                                  buffer.as<const address_t>());
    case ipc_call::msgsnd:
        return sys_msgsnd(first, buffer.as<const s32>(), second, third);
    case ipc_call::msgrcv:
        // Version 0 has no room for the type among its arguments: `pointer` leads to a record with
        // both the buffer and the type. Later versions pass the type as `fifth`.
        if (version == 0)
            return receive_in_old_form(first, buffer.as<const old_receive_arguments>(), second,
                                       third);
        return sys_msgrcv(first, buffer.as<s32>(), second, fifth, third);
    case ipc_call::msgget:
        return sys_msgget(first, second);
    case ipc_call::msgctl:
        return sys_msgctl(first, second, buffer);
    case ipc_call::shmat:
        // Here `pointer` is the wanted address, and `third` is the place where the resulting one
        // is stored.
        return attach(version, first, pointer, second, user_ptr<address_t>{third});
    case ipc_call::shmdt:
        return sys_shmdt(pointer);
    case ipc_call::shmget:
        return sys_shmget(first, second, third);
    case ipc_call::shmctl:
        return sys_shmctl(first, second, buffer);
    }
    return -EINVAL;
}
