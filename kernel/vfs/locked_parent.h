// The lock under which a name is made or removed.
#pragma once

#include "vfs/inode.h"

// Whether `entry` still is a name in `parent`. It may have been removed or renamed at any sleep
// since the lookup, unless the parent's semaphore was held.
inline bool is_still_in(const dentry& entry, const dentry& parent)
{
    return entry.parent == &parent && !entry.is_deleted();
}

// Holds the directory that an entry was found in, and its semaphore.
class [[nodiscard]] locked_parent : pinned {
public:
    explicit locked_parent(const dentry& entry) : entry_(entry) {}

    bool lost_entry() const { return !is_still_in(entry_, *parent_); }
    inode& directory() const { return *parent_->inode; }

private:
    const dentry& entry_;
    ref<dentry> parent_{entry_.parent};
    semaphore_guard locked_{parent_->inode->sem};
};
