// The sysctl directory of a neighbour parameter set: net/<protocol>/neigh/<device or "default">.
//
// In tasks, under `rtnl_sem` or at start-up.

#include "abi/errno.h"
#include "core/sysctl.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/neighbour.h"
#include "network/netdevice.h"

namespace {

// Builds, for one parameter set, the nested directory tables that publish its values, and takes
// them down again. `neigh_sysctl_register` copies the row template, points each row at a field of
// the live set, links the directories from the innermost outwards and registers the outermost. All
// levels live in one allocation, remembered in `parms.sysctl_dir`, where `neigh_sysctl_release`
// finds it. The rows refer to the live values, so the set must outlast its registration.
constexpr int DEFAULT_DIRECTORY_NUMBER = -3;
constexpr int NET_DIRECTORY_NUMBER = 3;
constexpr unsigned PARAMETER_ROWS = 12; // then the table's own four
constexpr unsigned TABLE_ROWS = 4;

} // namespace

// Each level is a table of one row and its end.
struct neigh_sysctl_table {
    sysctl_table_header* header;
    // The extra row is the end of the list. The directories point into this same block, so it must
    // stay in place while registered.
    sysctl_entry variables[PARAMETER_ROWS + TABLE_ROWS + 1];
    sysctl_entry device_directory[2];
    sysctl_entry neigh_directory[2];
    sysctl_entry protocol_directory[2];
    sysctl_entry net_directory[2];
};

namespace {

constexpr sysctl_entry row(int number, const char* name, sysctl_text_handler* handler)
{
    return {.number = number,
            .name = name,
            .max_length = sizeof(int),
            .mode = 0644,
            .text_handler = handler};
}

// Order matters: the first twelve rows pair by position with `values`, the last four with the
// table's fields from `gc_interval` on. Rows with the jiffies handler are read and written in
// seconds: 30 is stored as 3000 when HZ is 100.
constinit const sysctl_entry variable_template[PARAMETER_ROWS + TABLE_ROWS] = {
    row(1, "mcast_solicit", proc_dointvec),
    row(2, "ucast_solicit", proc_dointvec),
    row(3, "app_solicit", proc_dointvec),
    row(4, "retrans_time", proc_dointvec),
    row(5, "base_reachable_time", proc_dointvec_jiffies),
    row(6, "delay_first_probe_time", proc_dointvec_jiffies),
    row(7, "gc_stale_time", proc_dointvec_jiffies),
    row(8, "unres_qlen", proc_dointvec),
    row(9, "proxy_qlen", proc_dointvec),
    row(10, "anycast_delay", proc_dointvec),
    row(11, "proxy_delay", proc_dointvec),
    row(12, "locktime", proc_dointvec),
    row(13, "gc_interval", proc_dointvec_jiffies),
    row(14, "gc_thresh1", proc_dointvec),
    row(15, "gc_thresh2", proc_dointvec),
    row(16, "gc_thresh3", proc_dointvec),
};

} // namespace

int neigh_sysctl_register(netdevice* device, neigh_parms& parms, int protocol_number,
                          int neigh_number, const char* protocol_name)
{
    auto* table = kmalloc_new<neigh_sysctl_table>(ALLOC_KERNEL);
    if (!table)
        return -ENOBUFS;

    s32* values[PARAMETER_ROWS] = {
        &parms.mcast_solicit, &parms.ucast_solicit,       &parms.app_solicit,
        &parms.retrans_time,  &parms.base_reachable_time, &parms.delay_first_probe_time,
        &parms.gc_stale_time, &parms.unres_qlen,          &parms.proxy_qlen,
        &parms.anycast_delay, &parms.proxy_delay,         &parms.locktime};
    for (unsigned index = 0; index < PARAMETER_ROWS; ++index) {
        table->variables[index] = variable_template[index];
        table->variables[index].data = values[index];
    }
    if (!device && parms.table) {
        // Counts on `gc_interval` and the three thresholds lying side by side: index 2 reaches
        // `gc_thresh2`. Reordering those fields would put names on the wrong values.
        s32* after = &parms.table->gc_interval;
        for (unsigned index = 0; index < TABLE_ROWS; ++index) {
            table->variables[PARAMETER_ROWS + index] = variable_template[PARAMETER_ROWS + index];
            table->variables[PARAMETER_ROWS + index].data = after + index;
        }
    }

    table->device_directory[0] =
        sysctl_directory(device ? device->ifindex : DEFAULT_DIRECTORY_NUMBER,
                         device ? device->name : "default", table->variables);
    table->neigh_directory[0] = sysctl_directory(neigh_number, "neigh", table->device_directory);
    table->protocol_directory[0] =
        sysctl_directory(protocol_number, protocol_name, table->neigh_directory);
    table->net_directory[0] =
        sysctl_directory(NET_DIRECTORY_NUMBER, "net", table->protocol_directory);

    table->header = register_sysctl_table(table->net_directory, false);
    if (!table->header) {
        kfree(table);
        return -ENOBUFS;
    }
    // Set only after success, so a later release finds either a registered block or null.
    parms.sysctl_dir = table;
    return 0;
}

// Does nothing for a set without a directory, which includes a second call. The files are
// withdrawn before the block that describes them is freed.
void neigh_sysctl_release(neigh_parms& parms)
{
    neigh_sysctl_table* table = parms.sysctl_dir;
    if (!table)
        return;
    parms.sysctl_dir = nullptr;
    unregister_sysctl_table(table->header);
    kfree(table);
}
