// Keeping a device's list of files in asynchronous mode. Interrupts walk the list.

#include "vfs/fasync.h"

#include "abi/errno.h"
#include "memory/slab.h"

namespace {

fasync_struct* find(const fasync_list& listeners, const open_file& file)
{
    for (fasync_struct& listener : listeners)
        if (listener.file == &file)
            return &listener;
    return nullptr;
}

int add(int descriptor, open_file& file, fasync_list& listeners)
{
    owned<fasync_struct> added;
    if (!find(listeners, file) && !(added = make_owned<fasync_struct>(ALLOC_KERNEL)))
        return -ENOMEM;

    // Another task that shares the file may have added it while the allocation slept.
    if (fasync_struct* present = find(listeners, file)) {
        present->descriptor = descriptor;
        return 0;
    }
    added->descriptor = descriptor;
    added->file = &file;
    interrupt_guard masked;
    listeners.push_front(*added.release());
    return 1;
}

} // namespace

int fasync_helper(int descriptor, open_file& file, bool on, fasync_list& listeners)
{
    if (on)
        return add(descriptor, file, listeners);

    owned<fasync_struct> removed{find(listeners, file)};
    if (!removed)
        return 0;
    interrupt_guard masked;
    removed->link.unlink();
    return 1;
}
