// What the mount calls need of the superblocks, the mount table and the registry of types.
#pragma once

#include "vfs/mount.h"

// In the order of their registration.
extern list<fs_type, &fs_type::link> file_system_types;

// The device's superblock, which is read if there is none yet. Null on failure.
superblock* read_device_super(dev_t device, const char* type_name, u32 flags, char* data,
                              bool silent);

// The end of a superblock whose root is gone: its record becomes free.
void release_super(superblock& super);

// One line of the mount table. The names are as the mount call gave them, and may be missing.
struct vfsmnt {
    list_link link;
    owned<char> device_name;
    owned<char> directory_name;
    superblock* super = nullptr;
    dev_t device = NO_DEVICE;
    u32 flags = 0; // the superblock's, as of the last mount call
};

// Made before the file system is read, so that nothing can fail after that. Empty without memory.
owned<vfsmnt> make_vfsmnt(user_ptr<const char> device_name, user_ptr<const char> directory_name);

void add_vfsmnt(owned<vfsmnt> record, superblock& super);
vfsmnt* lookup_vfsmnt(dev_t device);
void remove_vfsmnt(dev_t device);
