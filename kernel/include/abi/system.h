// The system as a whole: its names, its figures, its log and its end.
#pragma once

#include "lib/types.h"

constexpr size_t MAX_SYSTEM_NAME = 64;

struct utsname {
    char system_name[MAX_SYSTEM_NAME + 1];
    char node_name[MAX_SYSTEM_NAME + 1];
    char release[MAX_SYSTEM_NAME + 1];
    char version[MAX_SYSTEM_NAME + 1];
    char machine[MAX_SYSTEM_NAME + 1];
    char domain_name[MAX_SYSTEM_NAME + 1];
};
static_assert(sizeof(utsname) == 390);

// The two older forms, which end before the domain name.
template <size_t Length>
struct five_names {
    char names[5][Length + 1];
};
using short_utsname = five_names<MAX_SYSTEM_NAME>;
using old_utsname = five_names<8>;
static_assert(sizeof(short_utsname) == 325 && sizeof(old_utsname) == 45);

// Memory is in bytes.
struct system_info {
    u32 uptime;   // seconds
    u32 loads[3]; // over 1, 5 and 15 minutes, with 16 fraction bits
    u32 total_memory;
    u32 free_memory;
    u32 shared_memory;
    u32 buffer_memory;
    u32 total_swap;
    u32 free_swap;
    u16 tasks;
    u8 unused[22];
};
static_assert(sizeof(system_info) == 64);

enum class log_command : s32 {
    close = 0,
    open = 1,
    read = 2, // waits for text and consumes it
    read_all = 3,
    read_all_and_clear = 4,
    clear = 5,
    consoles_off = 6,
    consoles_on = 7,
    set_console_level = 8,
};

// The reboot call wants the first and one of the second, so that no stray call can pass for it.
constexpr u32 REBOOT_MAGIC_1 = 0x4f52564b;
constexpr u32 REBOOT_MAGIC_2 = 0x53544f50;
constexpr u32 REBOOT_MAGIC_2B = 0x48414c54;
constexpr u32 REBOOT_MAGIC_2C = 0x424f4f54;

enum class reboot_command : u32 {
    restart = 0x01234567,
    halt = 0xcdef0123,
    power_off = 0x4321fedc,
    restart_with_command = 0xa1b2c3d4,
    ctrl_alt_del_restarts = 0x89abcdef,
    ctrl_alt_del_signals = 0,
};
