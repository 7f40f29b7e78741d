// The RAM disks, as the rest of the block layer and the image loader see them.
#pragma once

#include "lib/types.h"

constexpr unsigned RAMDISK_COUNT = 16;
constexpr unsigned INITRD_MINOR = 250;

void ramdisk_setup();

// Of every unit, in bytes.
u32 ramdisk_length();

// Each makes the loaded unit the root device if it succeeds.
void load_initrd_image();
void load_floppy_image(unsigned unit);
