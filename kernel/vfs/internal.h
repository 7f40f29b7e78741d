// What the files of this folder share and nobody else needs.
#pragma once

#include "core/clock.h"
#include "core/task.h"
#include "vfs/file.h"
#include "vfs/fs_context.h"

// A name that a system call was given, by path or by descriptor, or the reason why there is none.
using found_dentry = error_or<ref<dentry>>;

// `lookup_dentry` from the working directory, so the result may be negative.
found_dentry lookup_user_path(user_ptr<const char> path, unsigned flags);

// The positive entry that a descriptor was opened on.
found_dentry dentry_from_descriptor(unsigned descriptor);

// Installs `file` at the lowest free descriptor from `lowest` on, and returns that or -EMFILE.
int duplicate_descriptor(ref<open_file> file, unsigned lowest);

// False while a file of the superblock is open for writing, or open without a name.
bool may_remount_read_only(const superblock& super);

// `invalidate_inodes` for a file system that stays in use: it spares what is not written yet.
void drop_clean_inodes(superblock& super);

// Moves unused entries whose inodes are cheap to lose to where `prune_dcache` starts. A page goal
// of 0 means that only inodes with few cached pages will do. Returns how many it moved.
int pick_dentries_for_inode_reclaim(int inode_goal, int page_goal);

// The permissions of a new file, as far as the creator's mask lets them through.
inline mode_t without_umask(mode_t mode)
{
    return mode & ~current->fs_context->umask;
}
