// The file layer's records by name only: enough to point at them and to hold a `ref` as a field.
#pragma once

#include "lib/ref.h"

struct dentry;
struct descriptor_table;
struct file_lock;
struct inode;
struct open_file;
struct poll_wait_table;
struct superblock;

// Each drops one reference, and may sleep if it was the last.
void dput(dentry& entry);
void iput(inode& node);

inline void drop_reference(dentry& entry)
{
    dput(entry);
}

inline void drop_reference(inode& node)
{
    iput(node);
}
