// Entries of every kind, under /proc/trial and /proc/scsi. Writing to "trial/control" removes the
// entry of that name.

#include "core/module.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "memory/vmalloc.h"
#include "support/check.h"

#include <initializer_list>
#include <new>

namespace {

// Registers /proc entries of several kinds when the module loads, for reads and writes made until
// it unloads. Loading first uses up the dynamic inode numbers and gives them back, then builds the
// lasting entries. Writes to "control" and "hook" change this state in between. Unloading removes
// the entries, children before their directory, and expects the inodes counted through the fillers
// to be gone.
constexpr size_t dynamic_numbers = 4096;
constexpr size_t scsi_size = 5000;

proc_node* directory;
int inodes_alive;

int short_text(proc_read& read)
{
    read.page.print("open for %s\n", read.read_write ? "both" : "reading");
    return static_cast<int>(read.page.length());
}

// The position counts records, not bytes.
int three_records(proc_read& read)
{
    if (read.offset < 3)
        read.page.print("record %u\n", read.offset);
    // A start this small is no address in the page but the step by which the position advances.
    // Reads thus come at offsets 0, 1 and 2, and at 3 the empty page returns 0, the end.
    read.start = pointer_to<char>(1);
    return static_cast<int>(read.page.length());
}

long remove_named(open_file&, user_ptr<const char> text, size_t count, void* parent)
{
    char name[16] = {};
    // At most 15 bytes fit, so the zeroed array keeps its terminator. A trailing newline would
    // count as part of the name.
    if (count >= sizeof name || user_copy_in(name, text, count))
        return -EINVAL;
    remove_proc_entry(name, static_cast<proc_node*>(parent));
    return static_cast<long>(count);
}

void count_inode(inode&, bool made)
{
    inodes_alive += made ? 1 : -1;
}

// A read gives each byte's position; a write gives the first byte.
int serve_scsi(unsigned, char* page, char*&, size_t offset, size_t count, bool write)
{
    if (write)
        return page[0];
    // At offset 4096 a request for 4096 bytes is cut to 904, and at 5000 to 0.
    count = std::min(count, scsi_size - offset);
    for (size_t index = 0; index < count; ++index)
        page[index] = static_cast<char>(offset + index);
    return static_cast<int>(count);
}

long set_scsi_hook(open_file&, user_ptr<const char>, size_t count, void*)
{
    dispatch_scsi_info_ptr = serve_scsi;
    return static_cast<long>(count);
}

constinit proc_node static_entry{.name = "static",
                                 .mode = S_IFREG | 0644,
                                 .info_reader = short_text,
                                 .inode_filler = count_inode};
constinit proc_node scsi_entry{
    .name = "adapter", .mode = S_IFREG | 0644, .inode_ops = &proc_scsi_inode_operations};

void numbers_run_out_and_come_back()
{
    auto* entries = static_cast<proc_node*>(vmalloc(dynamic_numbers * sizeof(proc_node)));
    size_t count = 0;
    // Stops at the first refusal, so `count` entries are registered and entries[count] is the one
    // refused, which is tried again below.
    while (proc_register(*directory, *new (&entries[count]) proc_node{.name = "filler"}) == 0)
        ++count;
    CHECK_EQ(entries[count - 1].inode_number, 2 * dynamic_numbers - 1);
    CHECK_EQ(proc_register(*directory, entries[count]), -EAGAIN);
    CHECK(!create_proc_entry("late", 0, directory) && !directory->find_child("late"));

    // The directory links to these entries, so they must all leave it before their memory is
    // freed.
    while (count--)
        CHECK_EQ(proc_unregister(*directory, entries[count].inode_number), 0);
    CHECK(directory->children.empty());
    vfree(entries);
}

proc_node& add(const char* name, mode_t mode = 0)
{
    return *create_proc_entry(name, mode, directory);
}

} // namespace

int init_module()
{
    // Must come before "trial" is made: an entry whose directory is missing is refused.
    CHECK(!create_proc_entry("trial/orphan", 0, nullptr));
    directory = create_proc_entry("trial", S_IFDIR, nullptr);
    numbers_run_out_and_come_back();

    proc_node& control = add("control", 0200);
    control.text_writer = remove_named;
    // Reaches remove_named as `parent`, so that names are looked up in "trial".
    control.data = directory;
    proc_node& text = add("text");
    text.text_reader = short_text;
    text.inode_filler = count_inode;
    add("records").text_reader = three_records;
    add("broken").text_reader = [](proc_read&) { return -EIO; };
    add("link", S_IFLNK).link_reader = [](proc_node&, bounded_writer& out) { out.append("text"); };
    add("hook", 0200).text_writer = set_scsi_hook;
    create_proc_entry("trial/inner", S_IFDIR, nullptr);
    proc_register(*directory, static_entry);
    proc_register(*proc_scsi, scsi_entry);
    return 0;
}

void cleanup_module()
{
    // Otherwise the pointer would outlast the code of serve_scsi.
    dispatch_scsi_info_ptr = nullptr;
    proc_unregister(*proc_scsi, scsi_entry.inode_number);
    for (const char* name :
         {"control", "text", "records", "broken", "link", "hook", "inner", "static"})
        remove_proc_entry(name, directory);
    remove_proc_entry("trial", nullptr);
    CHECK_EQ(inodes_alive, 0);
}
