// The RAM disks, as the rest of the block layer and the image loader see them.
#pragma once

#include "lib/types.h"

#include <span>

constexpr unsigned RAMDISK_COUNT = 16;
constexpr unsigned INITRD_MINOR = 250;

void ramdisk_setup();

// Of every unit, in bytes.
u32 ramdisk_length();

// Writes to a unit that nothing has cached yet. `bytes` is word-aligned. False when they do not fit
// on the disk or in memory.
[[nodiscard]] bool ramdisk_preload(unsigned unit, u32 offset, std::span<const u8> bytes);

// Each makes the loaded unit the root device if it succeeds.
void load_initrd_image();
void load_floppy_image(unsigned unit);
