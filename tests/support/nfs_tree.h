// The test server's files: a tree held in memory, whose nodes a 32-byte handle names. A handle is
// the node's number and generation, then a fixed tag; one that names no living node is stale. The
// all-zero handle names no node: a lookup in it takes a whole path from the top.
#pragma once

#include "abi/types.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nfs_tree {

constexpr size_t HANDLE_SIZE = 32;
constexpr size_t MAX_NAME = 255;
constexpr size_t MAX_LINK = 1024;
constexpr size_t MAX_FILE = 4 * 1024 * 1024;
constexpr u32 BLOCK_SIZE = 4096;
constexpr u32 FILESYSTEM_ID = 1;
constexpr u32 NO_CHANGE = 0xffffffff; // a field of settable attributes left as it is

// The protocol's file types and statuses.
namespace type {
constexpr u32 none = 0, regular = 1, directory = 2, block = 3, character = 4, link = 5;
} // namespace type

namespace status {
constexpr u32 ok = 0, perm = 1, noent = 2, io = 5, nxio = 6, access = 13, exist = 17, nodev = 19,
              notdir = 20, isdir = 21, fbig = 27, nospc = 28, rofs = 30, nametoolong = 63,
              notempty = 66, dquot = 69, stale = 70;
} // namespace status

struct handle {
    u8 bytes[HANDLE_SIZE] = {};

    bool is_zero() const;
};

struct timestamp {
    u32 seconds = 0;
    u32 microseconds = 0;
};

struct attributes {
    u32 type, mode, nlink, uid, gid, size, block_size, rdev, blocks, fsid, fileid;
    timestamp atime, mtime, ctime;
};
static_assert(sizeof(attributes) == 17 * sizeof(u32));

struct settable {
    u32 mode = NO_CHANGE, uid = NO_CHANGE, gid = NO_CHANGE, size = NO_CHANGE;
    timestamp atime = {NO_CHANGE, NO_CHANGE}, mtime = {NO_CHANGE, NO_CHANGE};
};

struct entry {
    std::string name;
    u32 id;
    u32 cookie; // entries leave and come, but a cookie stays with its entry
};

struct node {
    u32 id = 0;
    u32 generation = 0;
    u32 type = type::none;
    u32 mode = 0; // permission bits only
    u32 nlink = 0;
    u32 uid = 0, gid = 0, rdev = 0;
    timestamp atime, mtime, ctime;
    std::vector<u8> data; // a file's bytes or a link's text
    std::vector<entry> entries;
    u32 parent = 0;
    u32 next_cookie = 3; // 1 and 2 are those of "." and ".."
};

class tree {
public:
    static constexpr u32 ROOT = 1;

    tree();

    node* find(const handle& name);
    node* find(u32 id);
    handle handle_of(const node& file) const;
    attributes attributes_of(const node& file) const;

    // These give a status; a new node is in `made`.
    u32 look_up(const node& directory, std::string_view name, node*& found);
    u32 look_up_path(std::string_view path, node*& found);
    u32 create(node& directory, std::string_view name, u32 file_type, const settable& given,
               node*& made);
    u32 remove(node& directory, std::string_view name, bool directory_wanted);
    u32 rename(node& from, std::string_view from_name, node& to, std::string_view to_name);
    u32 link(node& file, node& directory, std::string_view name);
    u32 set(node& file, const settable& given);
    u32 write(node& file, u32 offset, std::span<const u8> bytes);

    u32 file_count() const;

private:
    node& add(u32 file_type, u32 mode);
    void touch(node& file);
    void unlink_from(node& directory, std::vector<entry>::iterator place);

    std::vector<node*> nodes_; // by number; null once gone
    u32 generation_ = 1;
};

// The time now, for stamps.
timestamp now();

} // namespace nfs_tree
