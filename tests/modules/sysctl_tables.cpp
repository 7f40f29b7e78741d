// Two tables of variables that share the directory "dev/trial".

#include "core/module.h"
#include "core/sysctl.h"
#include "filesystems/procfs.h"
#include "memory/slab.h"
#include "support/kernel_trail.h"

namespace {

int delay = 3 * HZ;
int firsts = 1, seconds = 2, anything = 3;
bool handler_sleeps;

int slow_text(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer, size_t& length)
{
    handler_sleeps = true;
    sleep_ticks(HZ);
    handler_sleeps = false;
    return proc_dointvec(row, write, file, buffer, length);
}

// Takes names of three numbers only, and leaves memory for the walk to free.
int guard_directory(sysctl_entry&, sysctl_request& request)
{
    request.context = kmalloc(PAGE_SIZE, ALLOC_KERNEL);
    return request.name_length == 2 ? 0 : -ENOSYS;
}

constexpr sysctl_entry with_handler(sysctl_entry row, sysctl_text_handler* handler)
{
    row.text_handler = handler;
    return row;
}

constinit sysctl_entry early_rows[] = {
    sysctl_integers(1, "first", 0644, firsts),
    with_handler(sysctl_integers(2, "delay", 0644, delay), proc_dointvec_jiffies),
    with_handler(sysctl_integers(3, "slow", 0644, delay), slow_text),
    with_handler(sysctl_integers(4, "unshowable", 0644, delay), nullptr),
    {},
};

constinit sysctl_entry late_rows[] = {
    sysctl_integers(1, "second", 0640, seconds),
    sysctl_integers(sysctl_entry::any_number, nullptr, 0644, anything),
    {},
};

constinit sysctl_entry early_directories[] = {
    sysctl_directory(1, "trial", early_rows),
    {.number = 2, .mode = 0500, .child = early_rows, .binary_handler = guard_directory},
    {},
};
constinit sysctl_entry late_directories[] = {sysctl_directory(1, "trial", late_rows), {}};

constexpr int devices = 7;
constinit sysctl_entry early_root[] = {sysctl_directory(devices, "dev", early_directories), {}};
constinit sysctl_entry late_root[] = {sysctl_directory(devices, "dev", late_directories), {}};

sysctl_table_header *early, *late;

} // namespace

int init_module()
{
    late = register_sysctl_table(late_root, false);
    early = register_sysctl_table(early_root, true);
    return 0;
}

void cleanup_module()
{
    // The table that made the directory goes first.
    unregister_sysctl_table(late);
    CHECK(!handler_sleeps);
    CHECK(early_directories[0].proc_entry->find_child("first"));
    unregister_sysctl_table(early);
}
