// /proc/net/dev, the counters of every device, and /proc/net/dev_stat, what the receive backlog
// turned away.

#include "abi/errno.h"
#include "devices.h"
#include "filesystems/procfs.h"
#include "lib/compiler.h"
#include "network/netdevice.h"

namespace {

int dev_proc_report(proc_read& read)
{
    read.page.append(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
        "packets errs drop fifo colls carrier compressed\n");
    for (netdevice* device = dev_base; device; device = device->next) {
        net_device_stats* stats = device->get_stats ? device->get_stats(*device) : nullptr;
        if (!stats) {
            read.page.print("%6s: No statistics available.\n", device->name);
        } else {
            const net_device_stats& s = *stats;
            read.page.print(
                "%6s:%8u %7u %4u %4u %4u %5u %10u %9u %8u %7u %4u %4u %4u %5u %7u %10u\n",
                device->name, s.rx_bytes, s.rx_packets, s.rx_errors,
                s.rx_dropped + s.rx_missed_errors, s.rx_fifo_errors,
                s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors,
                s.rx_compressed, s.multicast, s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped,
                s.tx_fifo_errors, s.collisions,
                s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors +
                    s.tx_heartbeat_errors,
                s.tx_compressed);
        }
        if (read.satisfied())
            break;
    }
    return read.window();
}

int dev_stat_report(proc_read& read)
{
    read.page.print("%08x %08x %08x %08x %08x\n", netdev_rx_dropped, 0U, 0U, 0U, 0U);
    read.end = true;
    return read.window();
}

constinit proc_node dev_entry = {
    .name = "dev",
    .mode = S_IFREG | 0444,
    .inode_ops = &proc_net_inode_operations,
    .info_reader = dev_proc_report,
};

} // namespace

BOOT_CODE void device_reports_setup()
{
    proc_register(*proc_net, dev_entry);
    if (proc_node* entry = create_proc_entry("net/dev_stat", 0, nullptr))
        entry->text_reader = dev_stat_report;
}
