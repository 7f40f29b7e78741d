// The IPv4 switches: "all", "default" and each device's own, as net/ipv4/conf shows them, and
// what a change of the forwarding switches sets off.

#include "core/sysctl.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/netdevice.h"
#include "network/snmp.h"

#include <array>

// The "all" set. Its address is also the base from which the template's row pointers are measured,
// so the rows must point into this object.
constinit ipv4_device_conf ipv4_devconf = {
    .accept_redirects = 1,
    .send_redirects = 1,
    .secure_redirects = 1,
    .shared_media = 1,
};

// Copied into each device's state when that is created. Apart from the forwarding switch, a later
// change here does not reach devices that already have theirs.
constinit ipv4_device_conf ipv4_devconf_default = {
    .accept_redirects = 1,
    .send_redirects = 1,
    .secure_redirects = 1,
    .shared_media = 1,
    .accept_source_route = 1,
};

namespace {

constexpr mode_t TUNABLE = 0644;
constexpr mode_t READ_ONLY = 0444;
constexpr int NET_NUMBER = 3;
constexpr int IPV4_NUMBER = 5;
constexpr int CONF_NUMBER = 16;
constexpr int ALL_NUMBER = -2;
constexpr int DEFAULT_NUMBER = -3;
// Must equal the number of filled rows in the template: registration moves exactly this many
// pointers and leaves the empty end row alone.
constexpr unsigned SWITCHES = 11;

// The rows of one configuration, pointing into "all"; a copy is moved to the one it serves.
constexpr sysctl_entry switch_row(int number, const char* name, int& variable,
                                  mode_t mode = TUNABLE)
{
    return sysctl_integers(number, name, mode, variable);
}

} // namespace

// One registered directory: the switches and the four levels above them.
struct devinet_sysctl_table {
    sysctl_table_header* header = nullptr;
    // One more than the switches, for the empty row that ends the table. The directory arrays
    // below have two entries for the same reason.
    sysctl_entry rows[SWITCHES + 1];
    sysctl_entry device_directory[2];
    sysctl_entry conf_directory[2];
    sysctl_entry ipv4_directory[2];
    sysctl_entry net_directory[2];
    // A copy of the device's name, which the directory entry points to for as long as it is
    // registered.
    char name[IFNAMSIZ];
};

namespace {

// Copied for each registration and never registered itself. Only forwarding has handlers of its
// own, because a change of it has effects beyond the stored value.
constinit devinet_sysctl_table conf_template = {
    .rows =
        {
            {.number = 1,
             .name = "forwarding",
             .data = &ipv4_devconf.forwarding,
             .max_length = sizeof(int),
             .mode = TUNABLE,
             .text_handler = ipv4_conf_forwarding_text,
             .binary_handler = ipv4_conf_forwarding_binary},
            switch_row(2, "mc_forwarding", ipv4_devconf.mc_forwarding, READ_ONLY),
            switch_row(4, "accept_redirects", ipv4_devconf.accept_redirects),
            switch_row(5, "secure_redirects", ipv4_devconf.secure_redirects),
            switch_row(7, "shared_media", ipv4_devconf.shared_media),
            switch_row(8, "rp_filter", ipv4_devconf.rp_filter),
            switch_row(6, "send_redirects", ipv4_devconf.send_redirects),
            switch_row(9, "accept_source_route", ipv4_devconf.accept_source_route),
            switch_row(3, "proxy_arp", ipv4_devconf.proxy_arp),
            switch_row(10, "bootp_relay", ipv4_devconf.bootp_relay),
            switch_row(11, "log_martians", ipv4_devconf.log_martians),
            {},
        },
};

// The all-devices switch reaches every device; a device's own takes its cached routes away.
void forwarding_changed(const int* value)
{
    // The address of the changed value tells whose switch it is. "All" is spread to the devices, a
    // device's own flushes the route cache, and "default" does nothing now, as it only serves
    // devices still to come.
    if (value == &ipv4_devconf.forwarding)
        ipv4_forwarding_change();
    else if (value != &ipv4_devconf_default.forwarding)
        route_cache_schedule_flush(0);
}

} // namespace

int ipv4_conf_forwarding_text(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                              size_t& length)
{
    int* value = static_cast<int*>(row.data);
    // Remembered before the write, so storing the same value again sets nothing off.
    int old = *value;
    int result = proc_dointvec(row, write, file, buffer, length);
    if (write && *value != old)
        forwarding_changed(value);
    return result;
}

int ipv4_conf_forwarding_binary(sysctl_entry& row, sysctl_request& request)
{
    int* value = static_cast<int*>(row.data);
    int old = *value;
    if (int error = sysctl_copy_plainly(row, request))
        return error;
    if (*value != old)
        forwarding_changed(value);
    // A positive result tells the sysctl core that the request is already done, so it does not
    // copy the value again.
    return 1;
}

// Registers one configuration under net/ipv4/conf. Failure is silent: conf.sysctl is then not set,
// and the switches work without being shown.
void ipv4_conf_sysctl_register(netdevice* device, ipv4_device_conf& conf)
{
    auto* table = static_cast<devinet_sysctl_table*>(kmalloc(sizeof conf_template, ALLOC_KERNEL));
    if (!table)
        return;
    memcpy(table, &conf_template, sizeof conf_template);
    auto* base = reinterpret_cast<u8*>(&ipv4_devconf);
    // Moves each pointer from "all" to the same field of conf. A row that points 8 bytes into
    // ipv4_devconf ends up 8 bytes into conf; for "all" itself nothing changes.
    for (sysctl_entry& row : std::span(table->rows, SWITCHES))
        row.data = reinterpret_cast<u8*>(&conf) + (static_cast<u8*>(row.data) - base);

    // Without a device, conf is taken as "default" unless it is the "all" set.
    int number = DEFAULT_NUMBER;
    const char* name = "default";
    if (device) {
        strncpy(table->name, device->name, IFNAMSIZ - 1);
        table->name[IFNAMSIZ - 1] = '\0';
        name = table->name;
        number = device->ifindex;
    } else if (&conf == &ipv4_devconf) {
        number = ALL_NUMBER;
        name = "all";
    }
    // Built from the innermost directory outwards, each level pointing to the one before it, with
    // an empty entry as its end.
    table->device_directory[0] = sysctl_directory(number, name, table->rows);
    table->device_directory[1] = {};
    table->conf_directory[0] = sysctl_directory(CONF_NUMBER, "conf", table->device_directory);
    table->conf_directory[1] = {};
    table->ipv4_directory[0] = sysctl_directory(IPV4_NUMBER, "ipv4", table->conf_directory);
    table->ipv4_directory[1] = {};
    table->net_directory[0] = sysctl_directory(NET_NUMBER, "net", table->ipv4_directory);
    table->net_directory[1] = {};
    table->header = register_sysctl_table(table->net_directory, false);
    if (!table->header) {
        kfree(table);
        return;
    }
    // Stored only after success, so unregistering can take null to mean there is nothing to undo.
    conf.sysctl = table;
}

void ipv4_conf_sysctl_unregister(ipv4_device_conf& conf)
{
    devinet_sysctl_table* table = conf.sysctl;
    if (!table)
        return;
    conf.sysctl = nullptr;
    // The table is taken out of the tree before its memory goes, since the tree points into it.
    unregister_sysctl_table(table->header);
    kfree(table);
}

// Copies the "all" value to "default" and to each device that has IPv4 state, overwriting what was
// set for a single device.
void ipv4_forwarding_change()
{
    int on = ipv4_devconf.forwarding;
    // A forwarding host acts as a router, so it stops taking redirects; switching forwarding off
    // turns them on again.
    ipv4_devconf.accept_redirects = !on;
    ipv4_devconf_default.forwarding = on;
    for (netdevice* device = dev_base; device; device = device->next) {
        if (device->ipv4_data)
            device->ipv4_data->conf.forwarding = on;
    }
    // Flushed after the loop, so new routes are made with the new values.
    route_cache_schedule_flush(0);
    ip_statistics.Forwarding =
        on ? ip_forwarding_state::forwarding : ip_forwarding_state::not_forwarding;
}
