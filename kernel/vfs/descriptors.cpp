// Descriptor tables: taking, duplicating and closing descriptors, and the life of a table.
//
// Closing a file may sleep, and another task may share the table, so a descriptor is made free
// before its file is closed.

#include "vfs/descriptors.h"

#include "core/printk.h"
#include "internal.h"
#include "vfs/syscalls.h"

#include <algorithm>

namespace {

static_assert(OPEN_MAX * sizeof(ref<open_file>) == PAGE_SIZE, "a table's slots are one page");

[[clang::no_destroy]] constinit ref<open_file> boot_slots[OPEN_MAX];
slab_cache<descriptor_table> table_cache;

// OPEN_MAX when there is none.
unsigned first_absent(const descriptor_set& set, unsigned from)
{
    u32 passed = descriptor_set::bit(from) - 1;
    for (unsigned index = descriptor_set::word(from); index < set.word_count; ++index) {
        if (u32 absent = ~(set.words[index] | passed))
            return index * set.word_bits + std::countr_zero(absent);
        passed = 0;
    }
    return OPEN_MAX;
}

// Reads each word of the set once, when it comes to it.
template <typename Action>
void for_each_member(const descriptor_set& set, Action action)
{
    for (unsigned index = 0; index < set.word_count; ++index)
        for (u32 members = set.words[index]; members; members &= members - 1)
            action(index * set.word_bits + std::countr_zero(members));
}

int reserve_descriptor(unsigned lowest)
{
    descriptor_table& table = *current->files;
    unsigned descriptor = first_absent(table.open, lowest);
    if (descriptor >= current->rlim[RLIMIT_NOFILE].current || descriptor >= table.max_fds)
        return -EMFILE;

    table.open.add(descriptor);
    table.close_on_exec.remove(descriptor);
    if (table.slots[descriptor].release())
        printk("get_unused_fd: slot %d not NULL!\n", descriptor);
    return descriptor;
}

int close_descriptor(descriptor_table& table, unsigned descriptor)
{
    if (!table.find(descriptor))
        return -EBADF;

    table.open.remove(descriptor);
    table.close_on_exec.remove(descriptor);
    return filp_close(std::move(table.slots[descriptor]), &table);
}

} // namespace

constinit descriptor_table boot_descriptor_table = {.slots = boot_slots};

BOOT_CODE void files_cache_init()
{
    if (!table_cache.create("files_cache"))
        panic("Cannot create files cache");
}

int get_unused_fd()
{
    return reserve_descriptor(0);
}

void release_unused_fd(unsigned descriptor)
{
    current->files->open.remove(descriptor);
}

int duplicate_descriptor(ref<open_file> file, unsigned lowest)
{
    if (!file)
        return -EBADF;

    int descriptor = reserve_descriptor(lowest);
    if (descriptor >= 0)
        install_descriptor(descriptor, std::move(file));
    return descriptor;
}

found_dentry dentry_from_descriptor(unsigned descriptor)
{
    open_file* file = current->files->find(descriptor);
    if (!file)
        return -EBADF;
    if (!file->dentry || !file->dentry->inode)
        return -ENOENT;
    return ref{file->dentry};
}

int copy_file_table(bool share, task_record& child)
{
    descriptor_table* original = current->files;
    child.files = share ? original : nullptr;
    if (!original)
        return 0;
    if (share) {
        ++original->users;
        return 0;
    }

    owned_page slots = owned_page::allocate_zeroed();
    descriptor_table* copy = slots ? table_cache.make(ALLOC_KERNEL) : nullptr;
    if (!copy)
        return -ENOMEM;

    copy->slots = pointer_to<ref<open_file>>(slots.release());
    copy->close_on_exec = original->close_on_exec;

    // A descriptor that another task has only reserved would never be filled in the copy.
    for_each_member(original->open, [&](unsigned descriptor) {
        if (open_file* file = original->find(descriptor)) {
            copy->slots[descriptor] = ref{file};
            copy->open.add(descriptor);
        }
    });
    child.files = copy;
    return 0;
}

void exit_files(task_record& task)
{
    descriptor_table* table = std::exchange(task.files, nullptr);
    if (!table || --table->users > 0)
        return;

    for_each_member(table->open, [&](unsigned member) { close_descriptor(*table, member); });
    free_pages(address_of(table->slots), 0);
    table_cache.destroy(table);
}

void close_descriptors_for_exec()
{
    descriptor_table& table = *current->files;
    for_each_member(table.close_on_exec, [&](unsigned member) { close_descriptor(table, member); });
}

long sys_close(unsigned descriptor)
{
    return close_descriptor(*current->files, descriptor);
}

long sys_dup(unsigned descriptor)
{
    return duplicate_descriptor(file_from_descriptor(descriptor), 0);
}

long sys_dup2(unsigned old_descriptor, unsigned new_descriptor)
{
    if (!current->files->find(old_descriptor) || new_descriptor >= OPEN_MAX)
        return -EBADF;
    if (new_descriptor == old_descriptor)
        return new_descriptor;

    sys_close(new_descriptor);
    // Another task sharing the table may hold the slot reserved while it opens a file; the
    // caller asked for exactly this descriptor, so a higher one would be wrong.
    if (current->files->open.contains(new_descriptor))
        return -EBUSY;
    return duplicate_descriptor(file_from_descriptor(old_descriptor), new_descriptor);
}
