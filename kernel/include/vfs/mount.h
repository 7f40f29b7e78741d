// The registry of file-system types, the mount table and the root mount.
#pragma once

#include "lib/format.h"
#include "vfs/superblock.h"

constexpr u32 FS_REQUIRES_DEVICE = 0x1;

// Must stay valid while it is registered.
struct fs_type {
    const char* name;
    u32 flags;
    struct module* module = nullptr; // which each superblock of the type holds; null if built in

    // Fills the superblock and returns it, or null. `data` is a zero-terminated page, or null.
    superblock* (*superblock_reader)(superblock& super, char* data, bool silent);

    // Optional: appends the type's own options to a line of the mount table, each after a comma.
    void (*list_options)(const superblock& super, bounded_writer& out) = nullptr;

    list_link link = {};
};

int register_filesystem(fs_type* type);
int unregister_filesystem(fs_type* type);

// Asks for a module if the name is unknown. A null name gives the first type.
fs_type* get_fs_type(const char* name);

void register_builtin_filesystems();
void list_filesystems(bounded_writer& out);

extern dev_t ROOT_DEV;
extern u32 root_mount_flags; // MS_

// Makes `ROOT_DEV` the caller's root and working directory, or panics.
void mount_root_at_boot();

void list_mounts(bounded_writer& out);
