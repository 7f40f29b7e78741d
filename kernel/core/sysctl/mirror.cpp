// /proc/sys: a file or a directory for every row that has a name.
//
// Each row is an owner of its entry. A directory that several tables share stays until the last of
// them goes, and a file that is open when its table goes no longer leads to the row.

#include "private.h"

#include "core/printk.h"
#include "filesystems/procfs.h"
#include "vfs/path.h"

namespace {

long sysctl_proc_rw(bool write, open_file& file, user_ptr<char> buffer, size_t count)
{
    proc_node* entry = proc_node_of(file.inode());
    auto* row = static_cast<sysctl_entry*>(entry ? entry->data : nullptr);
    if (!row || !row->text_handler)
        return -ENOTDIR;
    if (!sysctl_permits(row->mode, write ? MAY_WRITE : MAY_READ))
        return -EPERM;

    tables_in_use held;
    int error = row->text_handler(*row, write, file, buffer, count);
    return error ? error : static_cast<long>(count);
}

long sysctl_proc_read(open_file& file, user_ptr<char> buffer, size_t count, s64&)
{
    return sysctl_proc_rw(false, file, buffer, count);
}

long sysctl_proc_write(open_file& file, user_ptr<const char> text, size_t count, s64&)
{
    return sysctl_proc_rw(true, file, text.as<char>(), count);
}

int sysctl_proc_permission(inode& node, unsigned mask)
{
    return sysctl_permits(node.mode, mask) ? 0 : -EACCES;
}

constexpr open_file_operations sysctl_file_ops = {.read = sysctl_proc_read,
                                                  .write = sysctl_proc_write};

constexpr inode_operations sysctl_proc_ops = {
    .default_file_operations = &sysctl_file_ops,
    .permission = sysctl_proc_permission,
};

proc_node* entry_for(sysctl_entry& row, proc_node& directory)
{
    if (!row.text_handler) {
        proc_node* existing = directory.find_child(row.name);
        if (!existing)
            return create_proc_entry(row.name, S_IFDIR | row.mode, &directory);

        // A file must go with the table that it leads to.
        return existing->is_directory() ? existing : nullptr;
    }

    proc_node* file = create_proc_entry(row.name, S_IFREG | row.mode, &directory);
    if (file) {
        file->data = &row;
        file->inode_ops = &sysctl_proc_ops;
    }
    return file;
}

} // namespace

void sysctl_proc_register(sysctl_entry* table, proc_node& directory)
{
    for (sysctl_entry& row : rows_of(table)) {
        if (!row.name)
            continue;
        if (!row.text_handler && !row.child) {
            printk("<4>SYSCTL: Can't register %s\n", row.name);
            continue;
        }

        row.proc_entry = entry_for(row, directory);
        if (!row.proc_entry)
            continue;
        ++row.proc_entry->owners;
        if (row.proc_entry->is_directory())
            sysctl_proc_register(row.child, *row.proc_entry);
    }
}

void sysctl_proc_unregister(sysctl_entry* table)
{
    for (sysctl_entry& row : rows_of(table)) {
        if (!row.proc_entry)
            continue;
        if (row.proc_entry->is_directory()) {
            if (!row.child) {
                printk("<1>Help - malformed sysctl tree on free\n");
                continue;
            }
            sysctl_proc_unregister(row.child);
        }
        disown_proc_entry(*std::exchange(row.proc_entry, nullptr));
    }
}
