// A task's descriptors. One is free, reserved (open, with an empty slot) or installed.
#pragma once

#include "abi/poll.h"
#include "core/task.h"
#include "vfs/file.h"

struct descriptor_table {
    int users = 1;
    unsigned max_fds = OPEN_MAX;
    ref<open_file>* slots = nullptr;
    descriptor_set close_on_exec;
    descriptor_set open;

    // Takes no reference: good only until the caller sleeps.
    open_file* find(unsigned descriptor) const
    {
        return descriptor < max_fds ? slots[descriptor].get() : nullptr;
    }
};

// The boot task's, which is never freed.
extern descriptor_table boot_descriptor_table;

inline ref<open_file> file_from_descriptor(unsigned descriptor)
{
    return ref{current->files->find(descriptor)};
}

// Reserves the lowest free descriptor, or gives -EMFILE. Then install a file or release it.
int get_unused_fd();
void release_unused_fd(unsigned descriptor);

inline void install_descriptor(unsigned descriptor, ref<open_file> file)
{
    current->files->slots[descriptor] = std::move(file);
}

void files_cache_init();

// Gives `child` the current task's table, or a copy of it. On -ENOMEM the child has none.
int copy_file_table(bool share, task_record& child);

// Drops a task's table, and closes its descriptors if no other task has it.
void exit_files(task_record& task);

void close_descriptors_for_exec();
