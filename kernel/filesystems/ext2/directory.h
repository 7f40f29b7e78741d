// The records of a directory. The caller holds the directory's semaphore, and all may sleep.
#pragma once

#include "inode.h"

// A sound record, and the block that it lies in.
struct ext2_entry {
    ref<buffer_head> block;
    ext2_dir_record* record = nullptr;

    explicit operator bool() const { return record != nullptr; }
    ext2_dir_record* operator->() const { return record; }
};

// Each returns 0 or an error. A name that is not there, or lies behind damage, gives -ENOENT.
[[nodiscard]] int ext2_find_entry(inode& directory, std::string_view name, ext2_entry& found);
[[nodiscard]] int ext2_find_parent_entry(inode& directory, ext2_entry& found);

// These two leave it to the caller to commit the block.
[[nodiscard]] int ext2_add_entry(inode& directory, std::string_view name, const inode& named,
                                 ext2_entry& added);
int ext2_delete_entry(inode& directory, const ext2_entry& entry);

// Makes the record name another inode.
void ext2_set_entry(ext2_dir_record& record, const inode& named);

// Gives a new directory its first block, with "." and "..".
[[nodiscard]] int ext2_start_directory(inode& directory, const inode& parent);

// Sets the times and the version after a change to the names.
void ext2_directory_changed(inode& directory);

// Also true of a damaged one, so that it can be removed.
bool empty_dir(inode& directory);

extern const open_file_operations ext2_directory_file_operations;
