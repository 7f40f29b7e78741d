// From path names to dentries, the access check, and the changes to names. All may sleep.
#pragma once

#include "vfs/file.h"

// A page for a path, given back at the end of its scope. Empty when there was no memory.
//
// Nearly every call needs one for a moment, so the last one given back is kept for the next.
class [[clang::trivial_abi]] name_page {
public:
    name_page();
    name_page(name_page&&) = default;

    ~name_page()
    {
        if (page_)
            keep_if_wanted();
    }

    explicit operator bool() const { return static_cast<bool>(page_); }
    char* text() const { return page_.text(); }

private:
    void keep_if_wanted();

    owned_page page_;
};

// Copies a path into a page of its own. -ENOENT for an empty one, -ENAMETOOLONG, -EFAULT or
// -ENOMEM.
error_or<name_page> getname(user_ptr<const char> path);

namespace lookup_flag {
constexpr unsigned follow = 0x1;    // a symbolic link in the last component
constexpr unsigned directory = 0x2; // the result must be one
constexpr unsigned slash_ok = 0x4;  // a missing last component may have a "/" after it
constexpr unsigned more = 0x8;      // set by the walk while components remain
} // namespace lookup_flag

// The last component may come back negative. A null `base` means the working directory.
error_or<ref<dentry>> lookup_dentry(const char* path, ref<dentry> base, unsigned flags);

// These give a positive entry.
error_or<ref<dentry>> __namei(user_ptr<const char> path, unsigned flags);

inline error_or<ref<dentry>> namei(user_ptr<const char> path)
{
    return __namei(path, lookup_flag::follow);
}

inline error_or<ref<dentry>> namei_no_follow(user_ptr<const char> path)
{
    return __namei(path, 0);
}

// Finds, creates, checks and truncates for an open. The two lowest of the O_ flags are replaced by
// the `file_mode` bits that are wanted.
error_or<ref<dentry>> open_namei(const char* path, u32 flags, mode_t mode);

constexpr unsigned MAY_EXEC = 0x1;
constexpr unsigned MAY_WRITE = 0x2;
constexpr unsigned MAY_READ = 0x4;

int permission(inode& node, unsigned mask);

// The test by mode and capabilities, and all there is for an inode that has none of its own.
int generic_permission(inode& node, unsigned mask);

// Whether the caller owns the inode, or may act as if it did.
bool acts_as_owner(const inode& node);

// Keeps the file from being run until `put_write_access`.
[[nodiscard]] inline int get_write_access(inode& node)
{
    if (node.write_count < 0)
        return -ETXTBSY;
    ++node.write_count;
    return 0;
}

inline void put_write_access(inode& node)
{
    --node.write_count;
}

error_or<ref<dentry>> do_mknod(const char* path, mode_t mode, dev_t device);

// These check the caller's rights. The caller holds the semaphores of the directories.
int create_in_dir(inode& directory, dentry& entry, mode_t mode);
int vfs_rmdir(inode& directory, dentry& entry);
int vfs_unlink(inode& directory, dentry& entry);
int vfs_rename(inode& old_directory, dentry& old_entry, inode& new_directory, dentry& new_entry);
