// Starting the socket layer, and the net.core directory of the sysctl tree.

#include "core/printk.h"
#include "core/sysctl.h"
#include "network/inet_family.h"
#include "network/netdevice.h"
#include "network/setup.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "network/unix.h"
#include "network/utilities.h"

namespace {

// Starts the socket layer and lays out the network part of the sysctl tree. `socket_layer_setup`
// empties the family slots, publishes the file hooks, runs `sk_init` and `skb_init`, and only then
// starts the protocols in table order. The sysctl entries name the variables themselves, so limits
// such as `sysctl_wmem_max` take effect on the next request that reads them.
struct protocol_start {
    const char* name;
    void (*start)();
};

// The families, in the order in which they start. Each family adds its row as it is built.
constexpr protocol_start PROTOCOLS[] = {
    {"UNIX", unix_proto_init},
    {"INET", inet_proto_init},
};

// The identifiers need not be consecutive; the empty entry closes the table.
constinit sysctl_entry core_table[] = {
    sysctl_integers(1, "wmem_max", 0644, sysctl_wmem_max),
    sysctl_integers(2, "rmem_max", 0644, sysctl_rmem_max),
    sysctl_integers(3, "wmem_default", 0644, sysctl_wmem_default),
    sysctl_integers(4, "rmem_default", 0644, sysctl_rmem_default),
    sysctl_integers(6, "netdev_max_backlog", 0644, netdev_max_backlog),
    sysctl_ticks(8, "message_cost", 0644, net_message_cost),
    sysctl_ticks(9, "message_burst", 0644, net_message_burst),
    sysctl_integers(10, "optmem_max", 0644, sysctl_optmem_max),
    {},
};

// Holds nothing but the closing entry, for directories that have no settings.
constinit sysctl_entry empty_table[1] = {};

} // namespace

constinit sysctl_entry net_table[] = {
    sysctl_directory(1, "core", core_table), sysctl_directory(4, "unix", unix_sysctl_table),
    sysctl_directory(3, "802", empty_table), sysctl_directory(2, "ethernet", empty_table),
    sysctl_directory(5, "ipv4", ipv4_table), {},
};

void socket_layer_setup()
{
    printk("<6>Orvek networking 1.0 for the VR41xx\n");
    printk("<6>Orvek networking: sockets, socket buffers and protocol families\n");

    // Must precede the protocol starts: clearing later would drop any family already registered.
    for (const net_family*& slot : net_families)
        slot = nullptr;
    socket_files = &socket_file_hooks;

    sk_init();
    skb_init();

    for (const protocol_start& protocol : PROTOCOLS)
        if (protocol.start)
            protocol.start();
}
