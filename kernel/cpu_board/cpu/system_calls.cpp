// The calls whose form is peculiar to the processor's interface.

#include "abi/mman.h"
#include "abi/sysmips.h"
#include "core/identity.h"
#include "cpu_board/cache.h"
#include "cpu_board/syscalls.h"
#include "faults.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "vfs/descriptors.h"
#include "vfs/pipe.h"

namespace {

// Serves both older name layouts, which differ only in field length. The strings are gathered in a
// kernel copy under uts_sem, and the write to user memory, which may fault, comes after the guard
// has gone out of scope.
template <size_t Length>
long copy_five_names(user_ptr<five_names<Length>> destination)
{
    if (!destination)
        return -EFAULT;

    five_names<Length> copy;
    {
        semaphore_guard locked{uts_sem};
        const utsname& all = system_utsname;
        const char* names[] = {all.system_name, all.node_name, all.release, all.version,
                               all.machine};
        for (unsigned i = 0; const char* name : names)
            copy_string(copy.names[i++], name);
    }
    return user_write_value(copy, destination);
}

long set_node_name(user_ptr<const char> name)
{
    if (!capable(capability::sys_admin))
        return -EPERM;

    char copy[MAX_SYSTEM_NAME];
    // The user string is fetched before uts_sem is taken, so a fault on it never holds up other
    // users of the names. A length that fills the whole buffer is refused, as is a failed copy,
    // and both give EINVAL.
    long length = user_copy_string_in(copy, name, sizeof copy);
    if (length < 0 || length == sizeof copy)
        return -EINVAL;

    semaphore_guard locked{uts_sem};
    copy_string(system_utsname.node_name, copy);
    return 0;
}

bool is_writable(address_t address)
{
    // Reads the page tables, not the area's permissions, so a page the program may write can still
    // give false until a write fault has been taken for it.
    return current->mm->page_dir->slot_for(address).entry_for(address).writable();
}

// The processor has no atomic instructions. The kernel is not preempted, so it is enough that
// neither access can sleep in a fault.
long atomic_exchange(user_ptr<u32> word, u32 value)
{
    if (!user_access_ok(word, sizeof value))
        return -EFAULT;

    // An unaligned word can straddle two pages: with 4K pages, a word at 0x1ffe ends at 0x2001, so
    // both ends need checking.
    address_t first = word.address(), last = first + sizeof value - 1;
    // Bringing in one page may sleep, and the other may be taken away meanwhile. Both are
    // therefore tested again after every fault, until one pass finds them writable together.
    while (!is_writable(first) || !is_writable(last))
        if (!fault_in_for_writing(is_writable(first) ? last : first))
            return -EFAULT;

    // Keeps an interrupt handler from running between the load and the store.
    interrupt_guard masked;
    u32 old;
    return try_load(old, first) && try_store(value, first) ? static_cast<long>(old) : -EFAULT;
}

} // namespace

// The second descriptor is a second result.
long sys_pipe(entry_frame& frame)
{
    int descriptors[2];
    if (int error = create_pipe_files(descriptors))
        return error;
    // Written only once both descriptors exist, so a failed call leaves the saved v1 alone.
    frame.regs[reg::v1] = descriptors[1];
    return descriptors[0];
}

long sys_mmap(address_t address, size_t length, unsigned protection, unsigned flags,
              unsigned descriptor, u32 offset)
{
    ref<open_file> file;
    // An anonymous mapping ignores the descriptor, even an invalid one, and passes a null file on.
    if (!(flags & MAP_ANONYMOUS)) {
        file = file_from_descriptor(descriptor);
        if (!file)
            return -EBADF;
    }

    // Declared after `file`, so the semaphore is released before the file reference is dropped.
    semaphore_guard locked{current->mm->mmap_sem};
    return do_mmap(file.get(), address, length, protection,
                   flags & ~(MAP_DENYWRITE | MAP_EXECUTABLE), offset);
}

long sys_short_uname(user_ptr<short_utsname> names)
{
    return copy_five_names(names);
}

long sys_old_uname(user_ptr<old_utsname> names)
{
    return copy_five_names(names);
}

long sys_cacheflush()
{
    flush_cache_all();
    return 0;
}

long sys_sysmips(int command, u32 first, u32 second)
{
    switch (command) {
    case SYSMIPS_SET_NAME:
        return set_node_name(user_ptr<const char>{first});
    case SYSMIPS_FLUSH_CACHE:
        return sys_cacheflush();
    case SYSMIPS_ADDRESS_ERRORS:
        // Replaces both settings at once: a bit that is not passed is switched off, and other bits
        // are discarded.
        current->thread.adder_flags = first & (UNALIGNED_EMULATE | UNALIGNED_LOG);
        return 0;
    case SYSMIPS_READ_NVRAM:
        return -EIO;
    case SYSMIPS_ATOMIC_SET:
        return atomic_exchange(user_ptr<u32>{first}, second);
    default:
        return -EINVAL;
    }
}

long sys_port_permission(unsigned, unsigned, int)
{
    return -ENOSYS;
}
