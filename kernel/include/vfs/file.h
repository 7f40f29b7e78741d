// Open files, and the table of operations through which file systems and drivers serve them.
//
// This header brings the dentry, inode and superblock records with it.
#pragma once

#include "abi/fcntl.h"
#include "vfs/superblock.h"

#include <span>

// Bits of `open_file::mode`.
namespace file_mode {
constexpr u32 read = 0x1;
constexpr u32 write = 0x2;

constexpr u32 from_open_flags(u32 flags)
{
    return (flags + 1) & O_ACCMODE;
}
} // namespace file_mode

// Takes the names that a readdir operation finds.
struct directory_filler {
    int (*fill)(directory_filler& self, std::string_view name, u32 offset, u32 inode_number);

    // A negative result means that the name was not taken: stop before it, and return 0.
    int add(std::string_view name, u32 offset, u32 inode_number)
    {
        return fill(*this, name, offset, inode_number);
    }
};

// Any slot may be empty.
struct open_file_operations {
    s64 (*seek)(open_file& file, s64 offset, unsigned origin);
    long (*read)(open_file& file, user_ptr<char> buffer, size_t count, s64& position);
    long (*write)(open_file& file, user_ptr<const char> buffer, size_t count, s64& position);
    int (*readdir)(open_file& file, directory_filler& filler);
    unsigned (*poll)(open_file& file, poll_wait_table* table);
    int (*ioctl)(inode& node, open_file& file, unsigned request, unsigned long argument);
    int (*mmap)(open_file& file, vm_area_struct& area);
    int (*open)(inode& node, open_file& file);
    int (*flush)(open_file& file); // at every close of a descriptor

    // When the last reference goes. A block device that was mounted gets no file.
    int (*release)(inode& node, open_file* file);

    int (*fsync)(open_file& file, dentry& entry);
    int (*fasync)(int descriptor, open_file& file, bool on);
    int (*check_media_change)(dev_t device); // 1 when it changed
    int (*revalidate)(dev_t device);
    int (*lock)(open_file& file, unsigned command, file_lock& lock);
};

// Kept by the page cache, in bytes.
struct read_ahead_state {
    bool sequential = false; // set by reading, cleared by a seek that moves
    u32 maximum = 0;
    u32 end = 0;
    u32 length = 0;
    u32 window = 0;
};

// Who hears that a file in asynchronous mode is ready.
struct file_owner {
    pid_t pid = 0; // negative for a process group
    uid_t uid = 0;
    uid_t euid = 0;
    int signal = 0; // 0 for a plain SIGIO
};

// No interrupt changes one, its count included.
struct open_file : with_operations {
    chain_link link;           // in use or free
    ref<struct dentry> dentry; // positive; null only before the open and after the release
    const open_file_operations* operations = nullptr;
    s32 count = 1;
    u32 flags = 0; // O_
    u32 mode = 0;
    s64 position = 0;
    read_ahead_state read_ahead;
    file_owner owner;
    uid_t uid = 0;
    gid_t gid = 0;
    int error = 0; // of a write that failed after it had returned
    u32 version = 0;
    void* private_data = nullptr;

    struct inode& inode() const { return *dentry->inode; }
    bool is_readable() const { return mode & file_mode::read; }
    bool is_writable() const { return mode & file_mode::write; }
    bool is_nonblocking() const { return flags & O_NONBLOCK; }
};

inline void take_reference(open_file& file)
{
    ++file.count;
}

// Closes a file whose last reference has gone. May sleep.
void release_file(open_file& file);

inline void fput(open_file& file)
{
    if (--file.count == 0)
        release_file(file);
}

inline void drop_reference(open_file& file)
{
    fput(file);
}

struct file_statistics {
    int nr_files;
    int nr_free_files;
    int max_files;
};

extern file_statistics files_stat;
extern chain<open_file, &open_file::link> in_use_files;

// Stamps the versions of files and inodes: take `++event`.
extern u32 event;

void filp_cache_boot_setup();

// A blank file, or null. Dropping it calls the release operation once it has a dentry, so whoever
// sets one and then fails to open gives the file to `put_filp` instead. A writable file gives back
// write access to its inode at the end, so its maker must claim that.
ref<open_file> get_empty_filp();
void put_filp(ref<open_file> file);

// Opens a file in the caller's own storage, for the kernel's use. It is on no list and is never
// counted down: the caller runs the release operation. The inode must have default operations.
int init_private_file(open_file& file, dentry& entry, u32 mode);

// Releases a file without freeing the record.
void __fput(open_file& file);

error_or<ref<open_file>> filp_open(const char* path, u32 flags, mode_t mode);

// What closing one of `owner`'s descriptors does. Returns the result of the flush operation.
int filp_close(ref<open_file> file, descriptor_table* owner);

s64 default_file_seek(open_file& file, s64 offset, unsigned origin);

enum class io_direction : u8 { write = 0, read = 1 };

// What the socket layer does for files whose inode holds a socket.
struct socket_file_operations {
    long (*vector_io)(io_direction direction, inode& node, open_file& file,
                      std::span<io_vector> vector, size_t total);
    long (*fcntl)(open_file& file, unsigned command, unsigned long argument);
};

// Set by whoever makes socket inodes, before the first of them.
extern const socket_file_operations* socket_files;
