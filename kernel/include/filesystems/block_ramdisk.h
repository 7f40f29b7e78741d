// What start-up tells the RAM disk.
#pragma once

#include "abi/types.h"

constexpr unsigned RAMDISK_MAJOR = 1;

// Set by boot options.
struct ramdisk_settings {
    int kilobytes = 4096; // of each disk
    int start_block = 0;  // of the image on its device, in KB
    int load_floppy = 0;
    int prompt = 1; // before a floppy is read
    bool load_initrd = true;
};

extern ramdisk_settings ramdisk_options;

// The disk image that the kernel carries.
struct carried_image {
    address_t start = 0; // 0: there is none, or no longer
    address_t end = 0;
    bool below_start_ok = false; // it may lie below the first free memory
    int open_count = 0;
};

extern carried_image initrd_view;
