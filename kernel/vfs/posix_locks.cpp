// POSIX locks on ranges of bytes, and the mandatory locking that is built on them.
//
// The locks that one owner has on an inode lie next to each other in rising order. They never
// overlap, and two of the same type never touch.

#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "file_locks.h"
#include "vfs/descriptors.h"

#include <algorithm>

namespace {

bool same_owner(const lock_terms& a, const lock_terms& b)
{
    return a.owner == b.owner && a.pid == b.pid;
}

file_lock* find_conflict(inode& node, const lock_terms& request)
{
    for (file_lock& held : node.locks)
        if ((held.flags & lock_flag::posix) && !same_owner(held, request) &&
            held.end >= request.start && request.end >= held.start && types_conflict(held, request))
            return &held;
    return nullptr;
}

// The lock that the owner of `lock` is waiting for, or null.
const file_lock* awaited_by_owner_of(const file_lock& lock)
{
    for (file_lock& held : file_lock_table)
        if (held.owner)
            for (file_lock& waiting : held.waiters)
                if (same_owner(waiting, lock))
                    return &held;
    return nullptr;
}

// The lock manager's waiters are not checked, so the chain may hold a circle that the caller is no
// part of. A chain without one is no longer than the table.
bool would_deadlock(const lock_terms& request, const file_lock& blocker)
{
    const file_lock* obstacle = &blocker;
    for ([[maybe_unused]] file_lock& step : file_lock_table) {
        if (same_owner(*obstacle, request))
            return true;
        obstacle = awaited_by_owner_of(*obstacle);
        if (!obstacle)
            break;
    }
    return false;
}

int wait_for_conflicts(inode& node, file_lock& request, bool may_wait)
{
    while (file_lock* blocker = find_conflict(node, request)) {
        if (!may_wait)
            return -EAGAIN;
        if (would_deadlock(request, *blocker))
            return -EDEADLK;
        if (signal_pending())
            return -ERESTARTSYS;
        wait_for_lock(*blocker, request);
    }
    return 0;
}

// Works one request into its owner's locks. Once it has its two spare records it cannot fail or
// sleep, so nobody sees the change half made.
class range_change : pinned {
public:
    range_change(inode& node, const lock_terms& request) : node_(node), request_(request) {}

    bool has_spares() const { return spare_ && spare_for_split_; }

    void apply()
    {
        position_ = node_.locks.front();
        while (position_ && !is_own(*position_))
            position_ = node_.locks.after(*position_);

        while (position_ && is_own(*position_)) {
            file_lock* following = node_.locks.after(*position_);
            if (!(position_->type == request_.type ? merge(*position_) : cut(*position_)))
                break;
            position_ = following;
        }

        if (placed_)
            set_range(*placed_);
        else if (request_.type != F_UNLCK)
            insert(std::move(spare_), request_);
        trim_neighbours();
    }

private:
    bool is_own(const file_lock& lock) const
    {
        return (lock.flags & lock_flag::posix) && same_owner(lock, request_);
    }

    void set_range(file_lock& lock) const
    {
        lock.start = request_.start;
        lock.end = request_.end;
    }

    void insert(owned_lock record, const lock_terms& terms)
    {
        static_cast<lock_terms&>(*record) = terms;
        position_ = &insert_file_lock(node_, std::move(record), position_);
    }

    // This and `cut` return whether later locks may be affected too.
    bool merge(file_lock& lock)
    {
        if (lock.end < request_.start - 1)
            return true;
        if (lock.start - 1 > request_.end)
            return false;

        request_.start = std::min(request_.start, lock.start);
        request_.end = std::max(request_.end, lock.end);
        if (placed_)
            delete_file_lock(lock, waiters_go::later);
        else
            placed_ = &lock;
        return true;
    }

    bool cut(file_lock& lock)
    {
        if (lock.end < request_.start)
            return true;
        if (lock.start > request_.end)
            return false;

        if (lock.start < request_.start)
            left_ = &lock;
        if (lock.end > request_.end)
            right_ = &lock;
        if (&lock != left_ && &lock != right_)
            replace(lock);
        return !right_;
    }

    void replace(file_lock& covered)
    {
        if (placed_ || request_.type == F_UNLCK)
            return delete_file_lock(covered, waiters_go::later);

        wake_lock_waiters(covered, waiters_go::later);
        covered.type = request_.type;
        std::ranges::copy(request_.manager_data, covered.manager_data);
        placed_ = &covered;
    }

    void trim_neighbours()
    {
        if (right_) {
            if (left_ == right_) {
                insert(std::move(spare_for_split_), *right_);
                left_ = position_;
            }
            right_->start = request_.end + 1;
            wake_lock_waiters(*right_, waiters_go::later);
        }
        if (left_) {
            left_->end = request_.start - 1;
            wake_lock_waiters(*left_, waiters_go::later);
        }
    }

    inode& node_;
    lock_terms request_; // grows as it swallows locks of its type
    owned_lock spare_ = allocate_file_lock();
    owned_lock spare_for_split_ = allocate_file_lock();
    file_lock* position_ = nullptr; // a new lock belongs ahead of this one
    file_lock* placed_ = nullptr;   // the old record that now stands for the request
    file_lock* left_ = nullptr;     // of another type, and sticking out at that side
    file_lock* right_ = nullptr;
};

// `count` is not 0. A range that would end beyond the largest file reaches to the end.
lock_terms own_terms(open_file* file, u8 type, s64 start, s64 count)
{
    s32 first = std::min<s64>(start, LOCK_TO_END);
    return {
        .owner = current->files,
        .pid = current->pid,
        .file = file,
        .flags = lock_flag::posix,
        .type = type,
        .start = first,
        .end = static_cast<s32>(std::min<s64>(first + count - 1, LOCK_TO_END)),
    };
}

bool make_posix_lock(open_file& file, lock_terms& lock, const lock_record& record)
{
    if (record.type > F_UNLCK || record.whence > SEEK_END || record.length < 0)
        return false;

    const s64 bases[] = {0, file.position, file.inode().size};
    s32 start;
    if (__builtin_add_overflow(bases[record.whence], record.start, &start) || start < 0)
        return false;

    lock = own_terms(&file, record.type, start, record.length ? record.length : s64{UINT32_MAX});
    return true;
}

bool is_mapped_shared(const inode& node)
{
    for (vm_area_struct& area : node.mappings)
        if (area.has(AREA_MAYSHARE))
            return true;
    return false;
}

} // namespace

file_lock* posix_test_lock(open_file& file, const file_lock& request)
{
    return find_conflict(file.inode(), request);
}

int posix_lock_file(open_file& file, file_lock& request, bool may_wait)
{
    range_change change{file.inode(), request};
    if (!change.has_spares())
        return -ENOLCK;
    if (request.type != F_UNLCK)
        if (int error = wait_for_conflicts(file.inode(), request, may_wait))
            return error;

    change.apply();
    return 0;
}

int fcntl_get_lock(open_file& file, user_ptr<lock_record> user_record)
{
    lock_record record;
    if (int error = user_read_value(record, user_record))
        return error;

    file_lock request;
    if (record.type == F_UNLCK || !make_posix_lock(file, request, record))
        return -EINVAL;

    const file_lock* conflict = &request;
    if (auto ask_file_system = file.operation(&open_file_operations::lock)) {
        if (int error = ask_file_system(file, F_GETLK, request); error < 0)
            return error;
    } else {
        conflict = posix_test_lock(file, request);
    }

    record.type = conflict ? conflict->type : F_UNLCK;
    if (record.type != F_UNLCK) {
        record.whence = SEEK_SET;
        record.start = conflict->start;
        record.length = conflict->end == LOCK_TO_END ? 0 : conflict->end - conflict->start + 1;
        record.pid = conflict->pid;
    }
    return user_write_value(record, user_record);
}

int fcntl_set_lock(unsigned descriptor, open_file& file, unsigned command,
                   user_ptr<const lock_record> user_record)
{
    lock_record record;
    if (int error = user_read_value(record, user_record))
        return error;

    // Stores through a shared mapping could not be held up.
    if (file.inode().has_mandatory_locking() && is_mapped_shared(file.inode()))
        return -EAGAIN;

    file_lock request;
    if (!make_posix_lock(file, request, record))
        return -EINVAL;
    if ((request.type == F_RDLCK && !file.is_readable()) ||
        (request.type == F_WRLCK && !file.is_writable()))
        return -EBADF;

    auto tell_file_system = file.operation(&open_file_operations::lock);
    if (tell_file_system)
        if (int error = tell_file_system(file, command, request); error < 0)
            return error;
    if (int error = posix_lock_file(file, request, command == F_SETLKW)) {
        // Without the local record nothing would ever release what the file system took.
        if (tell_file_system && request.type != F_UNLCK) {
            file_lock undo{static_cast<lock_terms&>(request)};
            undo.type = F_UNLCK;
            tell_file_system(file, F_SETLK, undo);
        }
        return error;
    }

    // If a task that shares the table closed the descriptor meanwhile, no close is left to remove
    // the lock, which would outlive its file.
    if (current->files->find(descriptor) != &file) {
        remove_posix_locks_of_owner(file, current->files);
        return -EBADF;
    }
    return 0;
}

int has_foreign_posix_lock(const inode& node)
{
    for (file_lock& lock : node.locks)
        if ((lock.flags & lock_flag::posix) && lock.owner != current->files)
            return -EAGAIN;
    return 0;
}

int check_mandatory_lock_area(lock_access access, inode& node, open_file* file, s64 offset,
                              size_t count)
{
    if (count == 0 || offset < 0)
        return 0;

    u8 type = access == lock_access::write ? F_WRLCK : F_RDLCK;
    file_lock request{own_terms(file, type, offset, count)};
    request.flags |= lock_flag::access;

    while (file_lock* blocker = find_conflict(node, request)) {
        if (file && file->is_nonblocking())
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        if (would_deadlock(request, *blocker))
            return -EDEADLK;

        wait_for_lock(*blocker, request);
        if (signal_pending())
            return -ERESTARTSYS;
        if (!node.has_mandatory_lock_mode())
            break;
    }
    return 0;
}
