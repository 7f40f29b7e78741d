// Looking names up in /proc and listing them. The root also holds a directory for every process.

#include "private.h"

#include "core/printk.h"
#include "lib/string.h"

namespace {

// Answers lookups and listings for /proc's directories from the tree of proc_node entries, with
// the root adding a name for each process. A lookup finds the entry, gets an inode for it and
// passes both names and inode to add_proc_dentry. A listing keeps its whole state in the file
// position: 0 and 1 are the dots, children follow from 2, and in the root the tasks follow from
// 256. Getting an inode or handing over a name may sleep, so an entry is searched for again
// afterwards.
constexpr s64 FIRST_CHILD_POSITION = 2;
constexpr s64 FIRST_PID_POSITION = 256;
constexpr size_t PIDS_PER_CALL = 20;
// A pid has to fit the upper 16 bits of an inode number, so a name of 65536 or more is no pid.
constexpr unsigned PID_LIMIT = 1U << proc_number::pid_shift;

// All processes share one set of entries, so the pid comes from the directory. Under pid 5, child
// 3 becomes 5 << 16 | 3 = 327683; where the directory's pid is 0, the child's number stays as it
// is.
u32 number_in(const inode& directory, const proc_node& child)
{
    return proc_number::of(proc_number::pid_in(directory.number), child.inode_number);
}

proc_node* find_child(inode& directory, const dentry& name)
{
    proc_node* entry = proc_node_of(directory);
    return entry ? entry->find_child(name.name.view()) : nullptr;
}

const proc_node* child_at(inode& directory, s64 position)
{
    if (proc_node* entry = proc_node_of(directory)) {
        // Counts down while walking: position 4 is compared as 4, 3 and 2, which gives the third
        // child. Positions 0 and 1 match nothing.
        for (const proc_node& child : entry->children) {
            if (position-- == FIRST_CHILD_POSITION)
                return &child;
        }
    }
    return nullptr;
}

bool list_name(open_file& file, directory_filler& filler, std::string_view name, u32 inode_number)
{
    // The position moves only when the name was taken, so a refused name is offered again by the
    // next call.
    if (filler.add(name, static_cast<u32>(file.position), inode_number) < 0)
        return false;
    ++file.position;
    return true;
}

error_or<ref<dentry>> procfs_root_lookup(inode& root, dentry& entry)
{
    root.link_count = proc_root.link_count + nr_tasks;
    // Registered names go first, so one made of digits would hide the process with that pid.
    if (find_child(root, entry))
        return procfs_dir_lookup(root, entry);

    pid_t pid = decimal_name(entry, PID_LIMIT);
    // An unknown name succeeds with an empty dentry, whereas procfs_dir_lookup answers -ENOENT.
    if (pid <= 0 || !find_task_by_pid(pid))
        return add_proc_dentry(entry, nullptr);

    ref<inode> node = proc_get_inode(
        *root.superblock, proc_number::of(pid, proc_number::process_directory), &process_template);
    if (!node)
        return -EINVAL;
    node->flags |= inode_flag::immutable;
    return add_proc_dentry(entry, std::move(node));
}

int procfs_root_list(open_file& file, directory_filler& filler)
{
    if (file.position < FIRST_PID_POSITION) {
        // Only 1, the end of the registered children, leads on to the tasks. On 0 the caller's
        // buffer is full, and the position still says where to resume.
        if (int result = procfs_dir_list(file, filler); result <= 0)
            return result;
        file.position = FIRST_PID_POSITION;
    }

    // Handing a name over may sleep, which the walk of the tasks must not.
    pid_t pids[PIDS_PER_CALL];
    size_t count = 0;
    s64 position = FIRST_PID_POSITION;
    for (const task_record& task : task_list) {
        // The walk numbers the tasks from 256, so at position 258 the first two are passed over.
        // At most 20 pids are kept; a later call goes on from the position that list_number has
        // reached.
        if (position++ >= file.position && count < PIDS_PER_CALL)
            pids[count++] = task.pid;
    }

    for (pid_t pid : std::span{pids, count}) {
        if (!list_number(file, filler, pid, proc_number::of(pid, proc_number::process_directory)))
            break;
    }
    return 0;
}

int proc_file_unlink(inode& directory, dentry& name)
{
    proc_node* parent = proc_node_of(directory);
    if (!parent)
        return -ENOENT;

    // The parent's name is a view with a length of its own, hence the precision in the format.
    printk("proc_file_unlink: deleting %.*s/%s\n", static_cast<int>(parent->name.size()),
           parent->name.data(), name.name.text);
    remove_proc_entry(name.name.text, parent);
    name.inode->link_count = 0;
    d_delete(name);
    return 0;
}

constexpr open_file_operations root_file_ops = {.readdir = procfs_root_list};
constexpr open_file_operations directory_file_ops = {.readdir = procfs_dir_list};

} // namespace

constinit const inode_operations procfs_root_ops = {
    .default_file_operations = &root_file_ops,
    .lookup = procfs_root_lookup,
};

constinit const inode_operations proc_dir_inode_operations = {
    .default_file_operations = &directory_file_ops,
    .lookup = procfs_dir_lookup,
};

constinit const inode_operations procfs_dynamic_dir_ops = {
    .default_file_operations = &directory_file_ops,
    .lookup = procfs_dir_lookup,
    .unlink = proc_file_unlink,
};

int decimal_name(const dentry& entry, unsigned limit)
{
    unsigned value = 0;
    for (char character : entry.name.view()) {
        // The digit test may come second because a bad value is thrown away. Since the value was
        // below the limit before this step, ten times it cannot overflow for the limits used here.
        // With limit 65536, "65535" passes and "65536" gives -1.
        value = value * 10 + (character - '0');
        if (!is_digit(character) || value >= limit)
            return -1;
    }
    return static_cast<int>(value);
}

error_or<ref<dentry>> add_proc_dentry(dentry& entry, ref<inode> node)
{
    // Must be set before the dentry is added, since these operations drop it after its last use.
    // The null result means that `entry` itself is the answer.
    entry.operations = &procfs_dentry_ops;
    d_add(entry, std::move(node));
    return nullptr;
}

error_or<ref<dentry>> procfs_dir_lookup(inode& directory, dentry& entry)
{
    proc_node* child = find_child(directory, entry);
    if (!child)
        return -ENOENT;
    // No entry is passed, because `child` may be removed while this sleeps.
    ref<inode> node = proc_get_inode(*directory.superblock, number_in(directory, *child));
    if (!node)
        return -EINVAL;

    // The name may meanwhile be gone or belong to a new entry. Only an entry with the inode's own
    // number may be bound to it.
    child = find_child(directory, entry);
    if (!child || number_in(directory, *child) != node->number)
        return -ENOENT;
    bind_inode(*node, *child);
    return add_proc_dentry(entry, std::move(node));
}

bool list_dots(open_file& file, directory_filler& filler, u32 parent_number)
{
    // Listing "." moves the position to 1, so the second test then lists ".." in the same call.
    // From position 2 on, both are skipped.
    return (file.position != 0 || list_name(file, filler, ".", file.inode().number)) &&
           (file.position != 1 || list_name(file, filler, "..", parent_number));
}

bool list_number(open_file& file, directory_filler& filler, unsigned name, u32 inode_number)
{
    char digits[sizeof "4294967295"];
    bounded_writer text{digits};
    text.print("%u", name);
    return list_name(file, filler, text.text(), inode_number);
}

// Returns 1 when it has come to the end.
int procfs_dir_list(open_file& file, directory_filler& filler)
{
    inode& directory = file.inode();
    proc_node* entry = proc_node_of(directory);
    if (!entry)
        return -EINVAL;
    if (!list_dots(file, filler, entry->parent->inode_number))
        return 0;

    // A child may go while its name is handed over.
    while (const proc_node* child = child_at(directory, file.position)) {
        char name[PROC_LONGEST_NAME + 1];
        // The copy keeps the name alive if the child is freed. The inode number is likewise worked
        // out before list_name starts, and the next round searches by position instead of
        // following the old child.
        copy_string(name, child->name);
        if (!list_name(file, filler, name, number_in(directory, *child)))
            return 0;
    }
    return 1;
}
