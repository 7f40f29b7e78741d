// The records that directories are read in. Each ends in a zero-terminated name of any length.
#pragma once

#include "lib/types.h"

struct directory_record {
    u32 inode_number;
    u32 next_offset; // where the directory continues after this name
    u16 length;      // of the whole record, a multiple of 4
    char name[];
};
static_assert(offsetof(directory_record, name) == 10);

struct old_directory_record {
    u32 inode_number;
    u32 offset;
    u16 name_length;
    char name[];
};
static_assert(offsetof(old_directory_record, name) == 10);
