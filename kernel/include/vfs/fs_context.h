// Where a task's paths start, and the permissions that its new files lack.
#pragma once

#include "abi/types.h"
#include "vfs/dentry.h"

struct task_record;

struct fs_context {
    int users = 1;
    mode_t umask = 022;
    ref<dentry> root;
    ref<dentry> current_directory;
};

// The boot task's, which is never freed.
extern fs_context boot_fs_context;

// Gives `child` the current task's context, or a copy of it. On -ENOMEM the child has none.
int copy_fs_context(bool share, task_record& child);

void exit_fs(task_record& task);
