// What the two kinds of lock have in common, and their ways in from `fcntl` and from closing.
#pragma once

#include "vfs/locks.h"

// Frees a lock that is on no list. One that somebody still waits for or with is a panic.
void free_file_lock(file_lock* lock);
using owned_lock = owned<file_lock, free_file_lock>;

// Empty without memory.
owned_lock allocate_file_lock();

// Puts a lock on the inode's list ahead of `position`, or at the end if that is null.
file_lock& insert_file_lock(inode& node, owned_lock lock, file_lock* position);

// Whether the tasks that wait for a lock get to run before the one that gave it up goes on.
enum class waiters_go : u8 { later, first };

void delete_file_lock(file_lock& lock, waiters_go when);
void wake_lock_waiters(file_lock& blocker, waiters_go when);

// Sleeps until the blocker changes or a signal comes. The blocker may be gone afterwards.
void wait_for_lock(file_lock& blocker, file_lock& request);

bool types_conflict(const lock_terms& held, const lock_terms& request);

void remove_posix_locks_of_owner(open_file& file, const descriptor_table* owner);
void remove_flock_locks_of_file(open_file& file);

int fcntl_get_lock(open_file& file, user_ptr<lock_record> user_record);
int fcntl_set_lock(unsigned descriptor, open_file& file, unsigned command,
                   user_ptr<const lock_record> user_record);
