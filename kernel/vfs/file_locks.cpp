// The lists that locks lie on, waiting for a lock, and whole-file flock locks.
//
// Only tasks touch the lists, so they are stable between two sleeps. After any sleep a search
// starts again from the head of the inode's list.

#include "file_locks.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "filesystems/procfs.h"
#include "vfs/descriptors.h"
#include "vfs/devices.h"
#include "vfs/syscalls.h"

// A held lock lies on two lists at once, that of its inode and this system-wide table, while a
// waiting request hangs on the waiters of the lock that blocks it. insert_file_lock and
// delete_file_lock keep the two lists in step. A flock request looks on the inode's list for its
// own lock and then for a conflicting one, sleeps on that if it may, and looks again. Closing
// removes locks by owner or by open file.
constinit list<file_lock, &file_lock::table_link> file_lock_table;

namespace {

template <typename Match>
void remove_locks(open_file& file, Match matches)
{
    auto& locks = file.inode().locks;
    for (file_lock* lock = locks.front(); lock;) {
        // The step to the next lock comes first, because delete_file_lock frees this one.
        file_lock& found = *std::exchange(lock, locks.after(*lock));
        if (!matches(found))
            continue;

        // The terms are copied now, as the file system is told of the unlock after the record is
        // gone.
        file_lock unlock{static_cast<lock_terms&>(found)};
        unlock.type = F_UNLCK;
        delete_file_lock(found, waiters_go::later);
        if (auto tell_file_system = file.operation(&open_file_operations::lock)) {
            tell_file_system(file, F_SETLK, unlock);
            // The file system's call may sleep, so the saved successor may be gone. Starting over
            // still ends, since each restart follows a removal.
            lock = locks.front();
        }
    }
}

// Stops at the first lock of another kind, which works because apply_flock_lock puts flock locks
// at the front of the list.
template <typename Match>
file_lock* find_flock_lock(inode& node, Match matches)
{
    for (file_lock& lock : node.locks) {
        if (!(lock.flags & lock_flag::flock))
            break;
        if (matches(lock))
            return &lock;
    }
    return nullptr;
}

file_lock* flock_lock_of(open_file& file)
{
    return find_flock_lock(file.inode(), [&](file_lock& lock) { return lock.file == &file; });
}

// A change of type is not atomic: the old lock goes first, and those who wait get their turn.
int apply_flock_lock(open_file& file, u8 type, bool may_wait)
{
    // Allocation can sleep, so it comes before the search. Nothing sleeps between the last search
    // and the insertion, so no conflicting lock can slip in.
    owned_lock wanted = allocate_file_lock();
    if (!wanted)
        return -ENOLCK;
    wanted->file = &file;
    wanted->flags = lock_flag::flock;
    wanted->type = type;

    inode& node = file.inode();
    for (;;) {
        if (file_lock* own = flock_lock_of(file)) {
            if (own->type == type)
                return 0;
            // If another file also holds a shared lock, a shared holder that asks for LOCK_EX with
            // LOCK_NB loses its own lock here and then gets -EAGAIN. Waiters may run during the
            // deletion, hence the new search.
            delete_file_lock(*own, waiters_go::first);
            continue;
        }
        // wait_for_lock does not say why it returned, so a signal that ended the sleep is noticed
        // here on the next round.
        if (signal_pending())
            return -ERESTARTSYS;

        file_lock* blocker =
            find_flock_lock(node, [&](file_lock& held) { return types_conflict(held, *wanted); });
        if (!blocker)
            break;
        if (!may_wait)
            return -EAGAIN;
        wait_for_lock(*blocker, *wanted);
    }
    insert_file_lock(node, std::move(wanted), node.locks.front());
    return 0;
}

void print_lock(bounded_writer& out, int number, const file_lock& lock, const inode& node)
{
    // A waiting request is not in the table, so it gets an arrow, and zeros for its neighbours.
    bool held = lock.table_link.linked();
    out.print("%d:%s ", number, held ? "" : " ->");
    if (lock.flags & lock_flag::posix)
        out.print("%6s %s ", lock.flags & lock_flag::access ? "ACCESS" : "POSIX ",
                  node.has_mandatory_locking() ? "MANDATORY" : "ADVISORY ");
    else
        out.append("FLOCK  ADVISORY  ");

    out.print("%s %d %s:%u %d %d ", lock.type == F_WRLCK ? "WRITE" : "READ ", lock.pid,
              kdevname(node.device), node.number, lock.start, lock.end);
    out.print("%08lx %08lx %08lx %08lx %08lx\n", address_of(&lock),
              held ? address_of(file_lock_table.before(lock)) : 0,
              held ? address_of(file_lock_table.after(lock)) : 0,
              held ? address_of(node.locks.after(lock)) : 0, address_of(lock.waiters.front()));
}

} // namespace

owned_lock allocate_file_lock()
{
    return owned_lock{kmalloc_new<file_lock>(ALLOC_KERNEL)};
}

void free_file_lock(file_lock* lock)
{
    if (lock->wait.has_sleepers())
        panic("Attempting to free lock with active wait queue");
    if (lock->waiter_link.linked() || !lock->waiters.empty())
        panic("Attempting to free lock with active block list");
    kmalloc_delete(lock);
}

file_lock& insert_file_lock(inode& node, owned_lock lock, file_lock* position)
{
    if (position)
        lock->inode_link.link_before(position->inode_link);
    else
        node.locks.push_back(*lock);
    file_lock_table.push_front(*lock);
    return *lock.release();
}

void delete_file_lock(file_lock& lock, waiters_go when)
{
    lock.inode_link.unlink();
    lock.table_link.unlink();
    // The lock is off both lists by now, so tasks that run during the wake-up cannot find it. Its
    // waiters must be gone before the free, which panics if any are left.
    wake_lock_waiters(lock, when);
    free_file_lock(&lock);
}

void wake_lock_waiters(file_lock& blocker, waiters_go when)
{
    // Each round has to get the front waiter off the list or the loop would not end: either the
    // woken task unlinks itself in wait_for_lock, or it is unlinked here.
    while (file_lock* waiting = blocker.waiters.front()) {
        if (waiting->notify)
            waiting->notify(*waiting);
        wake_sleepers(waiting->wait);

        // A woken task that gets to run leaves the list by itself. None would ever get to, if a
        // real-time task went on yielding to tasks below it.
        if (when == waiters_go::first && !is_real_time(*current))
            yield_processor();
        else
            posix_unblock_lock(*waiting);
    }
}

void posix_block_lock(file_lock& blocker, file_lock& waiting)
{
    blocker.waiters.move_to_back(waiting);
}

void posix_unblock_lock(file_lock& waiting)
{
    waiting.waiter_link.unlink_if_linked();
}

void wait_for_lock(file_lock& blocker, file_lock& request)
{
    posix_block_lock(blocker, request);
    interruptible_sleep_on(request.wait);
    // Needed after a signal, when nobody else has unlinked the request. The blocker may be freed
    // by now and is not touched.
    posix_unblock_lock(request);
}

bool types_conflict(const lock_terms& held, const lock_terms& request)
{
    if (held.type != F_RDLCK && held.type != F_WRLCK) {
        printk("locks_conflict(): impossible lock type - %d\n", held.type);
        return false;
    }
    // Two read locks go together; a read and a write lock conflict whichever of them is held.
    return held.type == F_WRLCK || request.type == F_WRLCK;
}

// Matches by descriptor table and not by open file, so closing one descriptor also drops the locks
// this owner took on the inode through another.
void remove_posix_locks_of_owner(open_file& file, const descriptor_table* owner)
{
    remove_locks(file, [&](const file_lock& lock) {
        return (lock.flags & lock_flag::posix) && lock.owner == owner;
    });
}

void remove_flock_locks_of_file(open_file& file)
{
    remove_locks(file, [&](const file_lock& lock) {
        return (lock.flags & lock_flag::flock) && lock.file == &file;
    });
}

long sys_flock(unsigned descriptor, unsigned command)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;

    unsigned action = command & ~LOCK_NB;
    if (action == LOCK_UN) {
        if (file_lock* own = flock_lock_of(*file))
            delete_file_lock(*own, waiters_go::later);
        return 0;
    }

    if (action != LOCK_SH && action != LOCK_EX)
        return -EINVAL;
    if (!file->is_readable() && !file->is_writable())
        return -EBADF;
    return apply_flock_lock(*file, action == LOCK_EX ? F_WRLCK : F_RDLCK, !(command & LOCK_NB));
}

int list_file_locks(proc_read& read)
{
    int number = 0;
    for (file_lock& lock : file_lock_table) {
        const inode& node = lock.file->inode();
        print_lock(read.page, ++number, lock, node);
        // Waiters are printed under the number of the lock that blocks them.
        for (file_lock& waiting : lock.waiters) {
            if (read.satisfied())
                break;
            print_lock(read.page, number, waiting, node);
        }
        if (read.satisfied())
            break;
    }
    return read.window();
}
