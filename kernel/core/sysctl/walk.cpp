// The registered tables, and the system call that walks them by number.

#include "private.h"

#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "lib/compiler.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "vfs/path.h"

// Resolves a numeric name to a row and reads or writes the variable behind it. sys_sysctl() tries
// the root table, then the registered ones in list order, until one gives something other than
// -ENOTDIR. descend() follows the name number by number and hands the leaf to apply_request(). A
// lookup holds a tables_in_use, and unregister_sysctl_table() waits for `table_users` to reach 0
// before it takes a table away.
struct sysctl_table_header {
    sysctl_entry* table;
    list_link link = {};
};

namespace {

// Those that are searched after the root table.
constinit list<sysctl_table_header, &sysctl_table_header::link> registered_tables;

unsigned table_users;
constinit wait_head tables_idle;

int apply_request(sysctl_entry& row, sysctl_request& request)
{
    if (!sysctl_permits(row.mode,
                        (request.old_value ? MAY_READ : 0) | (request.new_value ? MAY_WRITE : 0)))
        return -EPERM;
    // A negative result is an error. A positive one means that the handler did the whole job, and
    // comes out as 0. Only 0 goes on to the plain copy.
    if (int result = row.binary_handler ? row.binary_handler(row, request) : 0)
        return std::min(result, 0);
    return sysctl_copy_plainly(row, request);
}

sysctl_entry* find_row(sysctl_entry* table, int number)
{
    for (sysctl_entry& row : rows_of(table)) {
        if (row.number == number || row.number == sysctl_entry::any_number)
            return &row;
    }
    return nullptr;
}

// -ENOTDIR when the table does not have the name.
int descend(sysctl_entry* table, sysctl_request& request)
{
    for (; request.name_length; ++request.name, --request.name_length) {
        int number;
        if (int error = user_read_value(number, request.name))
            return error;
        sysctl_entry* row = find_row(table, number);
        if (!row)
            break;
        // `name` still points at this row's own number, so a handler can see that and whatever
        // follows it.
        if (!row->child)
            return apply_request(*row, request);

        if (!sysctl_permits(row->mode, MAY_EXEC))
            return -EPERM;
        if (int result = row->binary_handler ? row->binary_handler(*row, request) : 0)
            return result;
        table = row->child;
    }
    // A name that ends at a directory gets here too. With {1, 99}, row 1 of the root leads to
    // kernel_table, which has no 99, so the caller goes on to the next table.
    return -ENOTDIR;
}

// Works on a copy of the request, because descend() moves `name` on and the next table must be
// searched from the first number again.
int search_table(sysctl_entry* table, sysctl_request request)
{
    int result = descend(table, request);
    kfree(request.context);
    return result;
}

} // namespace

int sysctl_copy_plainly(sysctl_entry& row, const sysctl_request& request)
{
    if (!row.data || !row.max_length)
        return 0;

    size_t room = 0;
    if (request.old_value && user_read_value(room, request.old_length))
        return -EFAULT;
    // With room for 2 bytes and a variable of 4, 2 bytes go out and 2 is written back as the
    // length. The old value leaves before the new one is stored, so one call can do both.
    size_t size = std::min(room, row.max_length);
    if (size && (user_copy_out(request.old_value, row.data, size) ||
                 user_write_value(size, request.old_length)))
        return -EFAULT;

    if (!request.writes())
        return 0;
    return store_from_user(row.data, request.new_value,
                           std::min(request.new_length, row.max_length));
}

tables_in_use::tables_in_use()
{
    ++table_users;
}

tables_in_use::~tables_in_use()
{
    if (--table_users == 0)
        wake_sleepers(tables_idle);
}

bool sysctl_permits(mode_t mode, unsigned wanted)
{
    // One class of bits decides, with no fallback to the others. For root, 0444 >> 6 is 04, which
    // lacks MAY_WRITE (2), so root cannot write such a row either.
    constexpr unsigned owner_shift = 6, group_shift = 3;
    if (current->euid == 0)
        mode >>= owner_shift;
    else if (current->egid == 0 ||
             std::ranges::contains(std::span{current->groups, current->ngroups}, 0U))
        mode >>= group_shift;
    return (mode & wanted) == wanted;
}

int store_from_user(void* variable, user_ptr<const void> source, size_t size)
{
    owned<char> copy = make_owned_array<char>(ALLOC_KERNEL, size);
    if (!copy)
        return -ENOMEM;
    if (user_copy_in(copy.get(), source, size))
        return -EFAULT;
    memcpy(variable, copy.get(), size);
    return 0;
}

sysctl_table_header* register_sysctl_table(sysctl_entry* table, bool insert_first)
{
    auto* header = kmalloc_new<sysctl_table_header>(ALLOC_KERNEL, table);
    if (!header)
        return nullptr;

    if (insert_first)
        registered_tables.push_front(*header);
    else
        registered_tables.push_back(*header);
    sysctl_proc_register(table, proc_sys_root);
    return header;
}

// Must not be called while holding a tables_in_use, as it would then wait for itself. Only the
// header is freed, not the table.
void unregister_sysctl_table(sysctl_table_header* header)
{
    wait_until(tables_idle, [] { return table_users == 0; });
    header->link.unlink();
    sysctl_proc_unregister(header->table);
    kmalloc_delete(header);
}

BOOT_CODE void sysctl_proc_init()
{
    sysctl_proc_register(sysctl_root_table, proc_sys_root);
}

long sys_sysctl(user_ptr<const sysctl_arguments> user_arguments)
{
    sysctl_arguments arguments;
    if (int error = user_read_value(arguments, user_arguments))
        return error;
    if (arguments.name_length == 0 || arguments.name_length >= SYSCTL_MAX_NAME)
        return -ENOTDIR;

    const sysctl_request request{
        .name = user_ptr<const int>{arguments.name},
        .name_length = static_cast<unsigned>(arguments.name_length),
        .old_value = user_ptr<void>{arguments.old_value},
        .old_length = user_ptr<size_t>{arguments.old_length},
        .new_value = user_ptr<const void>{arguments.new_value},
        .new_length = arguments.new_length,
    };
    size_t room;
    // This only probes the pointer, so that a bad one is reported before a handler runs.
    // sysctl_copy_plainly() reads the length again.
    if (request.old_value && (!request.old_length || user_read_value(room, request.old_length)))
        return -EFAULT;

    tables_in_use held;
    int result = search_table(sysctl_root_table, request);
    for (sysctl_table_header& header : registered_tables) {
        if (result != -ENOTDIR)
            break;
        result = search_table(header.table, request);
    }
    return result;
}
