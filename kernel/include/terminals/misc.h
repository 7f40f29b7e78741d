// Small drivers that share one character major, with one minor each.
#pragma once

#include "lib/list.h"

struct open_file_operations;

constexpr unsigned MISC_MAJOR = 10;
constexpr unsigned MISC_DYNAMIC_MINOR = 255; // asks for a free one

struct misc_device_entry {
    unsigned minor;
    const char* name;
    const open_file_operations* operations;
    list_link link;
};

int misc_register(misc_device_entry& entry);
int misc_deregister(misc_device_entry& entry);
