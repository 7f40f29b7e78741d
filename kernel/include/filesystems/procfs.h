// The /proc tree, as the subsystems that add entries to it see it.
#pragma once

#include "abi/stat.h"
#include "lib/format.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

#include <algorithm>

struct inode;
struct inode_operations;
struct open_file;
struct tty_driver_desc;

// One call of an entry's reader, which returns a length or an error.
//
// A text that fits the page is simply written to `page`, and its length returned. A longer one is
// made record by record, and only the part that was asked for is kept:
//
//     for (const thing& each : things) {
//         read.page.print(...);
//         if (read.satisfied())
//             break;
//     }
//     return read.window();
class proc_read {
public:
    bounded_writer& page;
    size_t offset;
    size_t count;
    void* data = nullptr;    // the entry's
    bool read_write = false; // how the file is open

    // Left null, the page holds the text from its beginning. Otherwise the part at `offset` starts
    // here; a value below the page's address is the step that the file position takes.
    char* start = nullptr;
    bool end = false;   // nothing follows
    size_t dropped = 0; // text before the page

    bool satisfied()
    {
        if (dropped + page.length() <= offset) {
            dropped += page.length();
            page.truncate(0);
        }
        return page.length() && dropped + page.length() - offset >= count;
    }

    int window()
    {
        size_t skipped = std::min(offset - dropped, page.length());
        start = page.data() + skipped;
        end = page.length() - skipped < count;
        return static_cast<int>(std::min(page.length() - skipped, count));
    }
};

// The file system's part of an inode.
struct proc_inode_part {
    struct proc_node* entry; // null for a descriptor link, and once a static entry is unregistered
    inode* node;
    chain_link link;
};

struct proc_node {
    u16 inode_number = 0; // 0 asks for one at registration
    std::string_view name;
    mode_t mode = 0;
    u32 link_count = 1;
    uid_t uid = 0;
    gid_t gid = 0;
    u32 size = 0;
    const inode_operations* inode_ops = nullptr;

    // The older kind of reader ends its text by returning less than was asked for.
    int (*info_reader)(proc_read& read) = nullptr;
    void (*inode_filler)(inode& node, bool made) = nullptr;

    chain_link sibling_link = {};
    proc_node* parent = nullptr;
    chain<proc_node, &proc_node::sibling_link> children = {}; // the newest first

    void* data = nullptr;
    int (*text_reader)(proc_read& read) = nullptr;
    long (*text_writer)(open_file& file, user_ptr<const char> text, size_t count,
                        void* data) = nullptr;
    void (*link_reader)(proc_node& entry, bounded_writer& target) = nullptr;

    chain<proc_inode_part, &proc_inode_part::link> inodes = {};
    int use_count = 0; // of those

    // An entry from `create_proc_entry` is freed once it is deleted and has no inodes and no
    // owners. An owner is whoever keeps a pointer to an entry that the administrator could unlink.
    bool allocated = false;
    bool deleted = false;
    int owners = 0;

    bool is_directory() const { return (mode & S_IFMT) == S_IFDIR; }
    bool is_symlink() const { return (mode & S_IFMT) == S_IFLNK; }
    proc_node* find_child(std::string_view wanted) const;
};

// Null if the entry has been removed.
proc_node* proc_node_of(inode& node);

extern proc_node proc_root;
extern proc_node proc_sys_root;
extern proc_node proc_root_fs;
extern proc_node* proc_net;
extern proc_node* proc_scsi;
extern proc_node* proc_bus;
extern proc_node* procfs_sysvipc_dir;

extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_net_inode_operations;
extern const inode_operations proc_scsi_inode_operations;

// Serves the entries that have `proc_scsi_inode_operations`, by their inode number. For a read it
// fills `page` and sets `start` to the text at `offset`; for a write `page` holds `count` bytes.
extern int (*dispatch_scsi_info_ptr)(unsigned inode_number, char* page, char*& start, size_t offset,
                                     size_t count, bool write);

int proc_register(proc_node& directory, proc_node& entry);
int proc_unregister(proc_node& directory, unsigned inode_number);

// Without a parent, `name` is a path from the root. Returns null on failure.
proc_node* create_proc_entry(const char* name, mode_t mode, proc_node* parent);
void remove_proc_entry(const char* name, proc_node* parent);

// Gives up one ownership. With the last, the entry is removed unless it has children.
void disown_proc_entry(proc_node& entry);

void proc_tty_add_driver(tty_driver_desc& driver);
void proc_tty_remove_driver(tty_driver_desc& driver);

void proc_root_setup();
bool register_proc_fs();
