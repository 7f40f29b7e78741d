// A task's user ids, group ids and supplementary groups.
//
// User and group ids follow the same rules, each under its own capability. A call works out the
// new ids in a copy and commits them together, so one that fails changes nothing.

#include "core/identity.h"
#include "core/process.h"
#include "core/syscalls.h"
#include "cpu_board/user_access.h"

#include <algorithm>

u32 securebits;

namespace {

constexpr u32 KEEP_ID = ~0U;

// These follow the file-system uid, as all the others follow the effective one.
constexpr capability_set FILESYSTEM_CAPABILITIES =
    capability_bit(capability::chown) | capability_bit(capability::dac_override) |
    capability_bit(capability::dac_read_search) | capability_bit(capability::file_owner) |
    capability_bit(capability::keep_set_id);

struct id_set {
    u32 real;
    u32 effective;
    u32 saved;
    u32 filesystem;

    bool holds(u32 id) const { return id == real || id == effective || id == saved; }
    bool may_take(u32 id) const { return id == KEEP_ID || holds(id); }
};

// What differs between user ids and group ids.
struct id_kind {
    capability privilege;
    id_set (*read)();
    int (*commit)(const id_set& ids);
};

id_set user_ids()
{
    return {current->uid, current->euid, current->suid, current->fsuid};
}

id_set group_ids()
{
    return {current->gid, current->egid, current->sgid, current->fsgid};
}

// Memory that was filled with one identity's rights must not be dumped with another's.
void protect_memory(const id_set& old, const id_set& ids)
{
    if (ids.effective != old.effective || ids.filesystem != old.filesystem)
        current->dumpable = false;
}

bool capabilities_follow_uids()
{
    return !(securebits & secure_bit::no_setuid_fixup);
}

void adjust_capabilities(const id_set& old, const id_set& ids)
{
    if (old.holds(0) && !ids.holds(0))
        current->cap_permitted = current->cap_effective = 0;
    if (old.effective == 0 && ids.effective != 0)
        current->cap_effective = 0;
    if (old.effective != 0 && ids.effective == 0)
        current->cap_effective = current->cap_permitted;
}

int commit_user_ids(const id_set& ids)
{
    id_set old = user_ids();
    // First, because it may sleep and may fail: a task that could not be counted under its new
    // user would escape that user's limit on processes.
    if (ids.real != old.real) {
        if (int error = user_count_move(*current, ids.real))
            return error;
    }

    protect_memory(old, ids);
    current->uid = ids.real;
    current->euid = ids.effective;
    current->suid = ids.saved;
    current->fsuid = ids.filesystem;
    if (capabilities_follow_uids())
        adjust_capabilities(old, ids);
    return 0;
}

int commit_group_ids(const id_set& ids)
{
    protect_memory(group_ids(), ids);
    current->gid = ids.real;
    current->egid = ids.effective;
    current->sgid = ids.saved;
    current->fsgid = ids.filesystem;
    return 0;
}

constexpr id_kind USER = {
    .privilege = capability::set_uid, .read = user_ids, .commit = commit_user_ids};
constexpr id_kind GROUP = {
    .privilege = capability::set_gid, .read = group_ids, .commit = commit_group_ids};

long set_id(const id_kind& kind, u32 id)
{
    id_set ids = kind.read();
    if (capable(kind.privilege))
        ids.real = ids.saved = id;
    else if (id != ids.real && id != ids.saved)
        return -EPERM;

    ids.effective = ids.filesystem = id;
    return kind.commit(ids);
}

long set_real_and_effective(const id_kind& kind, u32 real, u32 effective)
{
    const id_set old = kind.read();
    bool real_allowed = real == KEEP_ID || real == old.real || real == old.effective;
    if (!(real_allowed && old.may_take(effective)) && !capable(kind.privilege))
        return -EPERM;

    id_set ids = old;
    if (real != KEEP_ID)
        ids.real = real;
    if (effective != KEEP_ID)
        ids.effective = effective;
    // Only a switch of the effective id to the real one leaves a way back.
    if (real != KEEP_ID || (effective != KEEP_ID && effective != old.real))
        ids.saved = ids.effective;
    ids.filesystem = ids.effective;
    return kind.commit(ids);
}

long set_triple(const id_kind& kind, u32 real, u32 effective, u32 saved)
{
    id_set ids = kind.read();
    if (!capable(kind.privilege) &&
        !(ids.may_take(real) && ids.may_take(effective) && ids.may_take(saved)))
        return -EPERM;

    if (real != KEEP_ID)
        ids.real = real;
    if (effective != KEEP_ID)
        ids.effective = ids.filesystem = effective;
    if (saved != KEEP_ID)
        ids.saved = saved;
    return kind.commit(ids);
}

long get_triple(const id_set& ids, user_ptr<u32> real, user_ptr<u32> effective, user_ptr<u32> saved)
{
    if (user_write_value(ids.real, real) || user_write_value(ids.effective, effective))
        return -EFAULT;
    return user_write_value(ids.saved, saved);
}

// Returns the old id, whether or not the change was allowed.
u32 set_filesystem_id(const id_kind& kind, u32 id)
{
    id_set ids = kind.read();
    u32 old = ids.filesystem;
    if (id == old || ids.holds(id) || capable(kind.privilege)) {
        ids.filesystem = id;
        kind.commit(ids); // the real id stays, so this cannot fail
    }
    return old;
}

} // namespace

bool in_group_p(gid_t group)
{
    const gid_t* end = current->groups + current->ngroups;
    return group == current->fsgid || std::find<const gid_t*>(current->groups, end, group) != end;
}

long sys_getuid()
{
    return current->uid;
}

long sys_geteuid()
{
    return current->euid;
}

long sys_getgid()
{
    return current->gid;
}

long sys_getegid()
{
    return current->egid;
}

long sys_setuid(uid_t uid)
{
    return set_id(USER, uid);
}

long sys_setgid(gid_t gid)
{
    return set_id(GROUP, gid);
}

long sys_setreuid(uid_t real, uid_t effective)
{
    return set_real_and_effective(USER, real, effective);
}

long sys_setregid(gid_t real, gid_t effective)
{
    return set_real_and_effective(GROUP, real, effective);
}

long sys_set_uid_triple(uid_t real, uid_t effective, uid_t saved)
{
    return set_triple(USER, real, effective, saved);
}

long sys_set_gid_triple(gid_t real, gid_t effective, gid_t saved)
{
    return set_triple(GROUP, real, effective, saved);
}

long sys_get_uid_triple(user_ptr<uid_t> real, user_ptr<uid_t> effective, user_ptr<uid_t> saved)
{
    return get_triple(user_ids(), real, effective, saved);
}

long sys_get_gid_triple(user_ptr<gid_t> real, user_ptr<gid_t> effective, user_ptr<gid_t> saved)
{
    return get_triple(group_ids(), real, effective, saved);
}

long sys_set_filesystem_uid(uid_t uid)
{
    uid_t old = set_filesystem_id(USER, uid);
    if (capabilities_follow_uids()) {
        if (old == 0 && current->fsuid != 0)
            current->cap_effective &= ~FILESYSTEM_CAPABILITIES;
        if (old != 0 && current->fsuid == 0)
            current->cap_effective |= current->cap_permitted & FILESYSTEM_CAPABILITIES;
    }
    return old;
}

long sys_set_filesystem_gid(gid_t gid)
{
    return set_filesystem_id(GROUP, gid);
}

long sys_getgroups(int count, user_ptr<gid_t> groups)
{
    int held = static_cast<int>(current->ngroups);
    if (count == 0)
        return held;
    if (count < held)
        return -EINVAL;
    return user_copy_out(groups, current->groups, held * sizeof(gid_t)) ? -EFAULT : held;
}

long sys_set_supplementary_groups(unsigned count, user_ptr<const gid_t> groups)
{
    if (!capable(capability::set_gid))
        return -EPERM;
    if (count > MAX_GROUPS)
        return -EINVAL;

    gid_t wanted[MAX_GROUPS];
    if (user_copy_in(wanted, groups, count * sizeof(gid_t)))
        return -EFAULT;
    std::copy_n(wanted, count, current->groups);
    current->ngroups = count;
    return 0;
}
