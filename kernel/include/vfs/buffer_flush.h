// Writing dirty buffers back: on request, and by age or number in the thread kflushd.
#pragma once

#include "abi/types.h"

#include <array>

struct dentry;
struct open_file;

using bdflush_parameters = std::array<int, 9>;

// The parameters that have an effect. The others are only stored.
namespace bdflush {
constexpr unsigned dirty_limit = 1; // buffers that wake kflushd, and that it writes in one pass
constexpr unsigned data_age = 5;    // this and the next: ticks that a buffer may stay dirty
constexpr unsigned metadata_age = 6;
} // namespace bdflush

extern bdflush_parameters bdflush_tunables;
extern const bdflush_parameters bdflush_minimum;
extern const bdflush_parameters bdflush_maximum;

// While this is set, kflushd writes every dirty buffer, however young.
extern bool too_many_dirty;

// In these three, `NO_DEVICE` stands for all devices. Each returns 0 or -EIO.
int write_dirty_buffers(dev_t device, bool wait);
int sync_dev(dev_t device);
int fsync_dev(dev_t device);

// Whether the device had no room for something that is therefore still only in the caches.
bool has_deferred_writes(dev_t device);

// The fsync operation of a simple file system.
int file_fsync(open_file& file, dentry& entry);

// For a writer, after it has dirtied a buffer: slows it down to the pace of the disk.
void check_dirty_balance(dev_t device);

// With `wait`, sleeps until the end of kflushd's next pass.
void wake_kflushd(bool wait);

int kflushd(void* unused);
