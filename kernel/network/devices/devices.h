// What the files of the device layer share among themselves.
#pragma once

#include <string_view>

struct netdevice;

// Set until the start-up of the device layer ends.
extern bool dev_boot_phase;

// Writes `pattern` with its "%d" replaced by the number into a device's 16-byte name.
void format_device_name(char* name, std::string_view pattern, int number);

// Lets the tasks that walk the device list without a lock (`dev_lockct`) finish first.
void dev_wait_for_readers();

// The receive backlog.
void clear_receive_backlog();
void dev_clear_backlog(netdevice& device);
void net_receive_bh();

// Each adds its own /proc entries at start-up.
void device_reports_setup();
void dev_mcast_setup();

// eth0 to eth7, which follow the loopback device on the list until their probes fail.
constexpr unsigned STATIC_ETH_SLOTS = 8;
extern netdevice static_eth_devices[STATIC_ETH_SLOTS];
