// How many tasks each user has, for the limit on processes.
//
// A task is counted from when its real uid first changes, and its descendants with it. So the
// tasks that have been root since boot are not counted at all.

#include "user_count.h"

#include "abi/errno.h"
#include "core/printk.h"
#include "core/process.h"
#include "lib/compiler.h"
#include "memory/slab.h"

#include <utility>

namespace {

constexpr unsigned UID_BUCKETS = 32;

constinit slab_cache<user_count> record_cache;
constinit chain<user_count, &user_count::link> uid_hash[UID_BUCKETS];

auto& uid_bucket(uid_t uid)
{
    return uid_hash[(uid >> 8 ^ uid) % UID_BUCKETS];
}

user_count* find_record(uid_t uid)
{
    for (user_count& record : uid_bucket(uid)) {
        if (record.uid == uid)
            return &record;
    }
    return nullptr;
}

user_count* find_or_add_record(uid_t uid)
{
    if (user_count* found = find_record(uid))
        return found;
    user_count* added = record_cache.make(ALLOC_KERNEL);
    if (!added)
        return nullptr;

    // Another task of this user may have come by while the allocation slept.
    if (user_count* found = find_record(uid)) {
        record_cache.destroy(added);
        return found;
    }
    added->uid = uid;
    uid_bucket(uid).push_front(*added);
    return added;
}

} // namespace

BOOT_CODE void uid_cache_init()
{
    if (!record_cache.create("uid_cache", CACHE_LINE_ALIGN))
        panic("Cannot create uid taskcount SLAB cache\n");
}

int user_count_move(task_record& task, uid_t uid)
{
    user_count* record = find_or_add_record(uid);
    if (!record)
        return -EAGAIN;
    ++record->count;
    user_count_put(task);
    task.user_count = record;
    return 0;
}

bool user_count_inherit(task_record& child)
{
    user_count* record = child.user_count;
    if (!record)
        return true;
    if (record->count >= child.rlim[RLIMIT_NPROC].current)
        return false;
    ++record->count;
    return true;
}

void user_count_put(task_record& task)
{
    user_count* record = std::exchange(task.user_count, nullptr);
    if (record && --record->count == 0) {
        record->link.unlink();
        record_cache.destroy(record);
    }
}
