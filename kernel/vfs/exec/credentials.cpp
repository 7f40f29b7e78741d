// Who may run a file, and with which ids and capabilities it runs.
//
// A program gains privileges only where nobody without them can steer it. That is judged when the
// file is opened, and again when they are granted, because the steps between can sleep.

#include "private.h"

#include "abi/mount.h"
#include "core/identity.h"
#include "core/signal.h"
#include "lib/string.h"
#include "vfs/descriptors.h"
#include "vfs/fs_context.h"
#include "vfs/path.h"

namespace {

// Decides whether a file may run and which ids and capabilities the program gets. prepare_binprm
// checks the file, notes the proposed credentials in the binprm and reads the file's start;
// compute_creds later applies them to the task. Both ask whether others can steer the task and
// whether the program gains more than the caller could take, but the first refuses the exec while
// the second falls back to what the caller has.
int check_executable(inode& file)
{
    if (!file.is_regular() || !(file.mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return -EACCES;
    if (!file.superblock || file.has_mount_flag(MS_NOEXEC))
        return -EACCES;
    if (int error = permission(file, MAY_EXEC))
        return error;
    return file.write_count > 0 ? -ETXTBSY : 0;
}

void choose_credentials(binprm& program, const inode& file)
{
    constexpr mode_t set_gid = S_ISGID | S_IXGRP; // the first alone asks for mandatory locks
    program.new_uid = file.mode & S_ISUID ? file.uid : current->euid;
    program.new_gid = (file.mode & set_gid) == set_gid ? file.gid : current->egid;

    // A set-uid file of root fills both sets. Real uid 0 with effective uid 1000 and an ordinary
    // file fills only the inheritable one, so no capability starts out effective.
    bool root_is_special = !(securebits & secure_bit::no_root);
    bool runs_as_root = root_is_special && program.new_uid == 0;
    bool run_by_root = root_is_special && current->uid == 0;
    program.cap_permitted = 0;
    program.cap_inheritable = runs_as_root || run_by_root ? ALL_CAPABILITIES : 0;
    program.cap_effective = runs_as_root ? ALL_CAPABILITIES : 0;
}

capability_set new_permitted_set(const binprm& program)
{
    return program.cap_permitted | (program.cap_inheritable & current->cap_inheritable);
}

// A new group counts only if the caller is not already a member.
bool changes_ids(const binprm& program)
{
    return program.new_uid != current->euid ||
           (program.new_gid != current->egid && !in_group_p(program.new_gid));
}

bool raises_capabilities(const binprm& program)
{
    return new_permitted_set(program) & ~current->cap_permitted;
}

bool can_be_steered()
{
    bool traced = (current->flags & task_flag::traced) &&
                  !(current->parent->cap_effective & capability_bit(capability::sys_ptrace));
    return traced || current->fs_context->users > 1 || current->sig->count > 1 ||
           current->files->users > 1;
}

// Whether the caller could take for itself whatever the program would gain.
bool gains_nothing_new(const binprm& program)
{
    return (!changes_ids(program) || capable(capability::set_uid)) &&
           (!raises_capabilities(program) || capable(capability::set_capabilities));
}

} // namespace

int prepare_binprm(binprm& program)
{
    inode& file = *program.dentry->inode;
    if (int error = check_executable(file))
        return error;

    choose_credentials(program, file);
    if ((file.has_mount_flag(MS_NOSUID) || can_be_steered()) && !gains_nothing_new(program))
        return -EPERM;

    // Cleared first, so a file shorter than the header leaves zeros behind its contents.
    memset(program.header, 0, sizeof program.header);
    return static_cast<int>(
        read_exec_to_kernel(*program.dentry, 0, program.header, sizeof program.header));
}

void compute_creds(binprm& program)
{
    capability_set permitted = new_permitted_set(program);
    capability_set effective = program.cap_effective;
    if (can_be_steered() && !gains_nothing_new(program)) {
        program.new_uid = current->euid;
        program.new_gid = current->egid;
        permitted &= current->cap_permitted;
        effective &= current->cap_effective;
    }

    current->euid = current->suid = current->fsuid = program.new_uid;
    current->egid = current->sgid = current->fsgid = program.new_gid;
    // Must come before the sets are replaced below, because it compares with the old permitted
    // set.
    if (current->euid != current->uid || current->egid != current->gid ||
        (permitted & ~current->cap_permitted))
        current->dumpable = false;

    // The init task keeps its capability sets across an exec, though its ids do change.
    if (current->pid != INIT_PID) {
        current->cap_permitted = permitted;
        current->cap_effective = permitted & effective;
    }
}
