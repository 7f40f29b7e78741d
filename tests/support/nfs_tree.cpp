/*
 * Keeps a file system in memory, as nodes held by number and directories whose entries map names
 * to those numbers. find() resolves a handle to a node; the operations then work on node
 * references and return a status, making their checks before the first change so that a refusal
 * leaves the tree as it was. A node's number is its index in nodes_, and a slot emptied by
 * deletion is not filled again. Link counts decide lifetime: a node is freed when its last name
 * goes, and references to it end there.
 */
#include "support/nfs_tree.h"

#include "abi/stat.h"
#include "abi/time.h"
#include "lib/byte_order.h"
#include "runtime/calls.h"

#include <algorithm>
#include <string.h>

namespace nfs_tree {

namespace {

constexpr char TAG[] = "orvek test server handle";
constexpr size_t NUMBER_BYTES = 8;
// The tag without its final null fills the handle exactly: 24 characters after 8 bytes of numbers.
// The copies and comparisons of the tag rely on this.
static_assert(sizeof TAG - 1 == HANDLE_SIZE - NUMBER_BYTES);
constexpr u32 SECTOR = 512;
constexpr u32 DIRECTORY_SIZE = 1024;
constexpr u32 PERMISSIONS = 07777;

void put_word(u8* at, u32 value)
{
    const be32 wire = to_be32(value);
    // Copied bytewise, so the target needs no alignment.
    memcpy(at, &wire, sizeof wire);
}

// "." and ".." are refused because look_up() answers them without an entry; a directory's entries
// thus hold only real children.
bool valid_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
           name.find('\0') == name.npos;
}

} // namespace

timestamp now()
{
    time_value clock{};
    sys::gettimeofday(&clock, nullptr);
    return {u32(clock.seconds), u32(clock.microseconds)};
}

bool handle::is_zero() const
{
    return std::ranges::all_of(bytes, [](u8 byte) { return byte == 0; });
}

tree::tree()
{
    nodes_.push_back(nullptr); // no node 0
    node& root = add(type::directory, 0755);
    // The root is its own parent, so ".." there stays at the root.
    root.parent = root.id;
}

node& tree::add(u32 file_type, u32 mode)
{
    // Each node has its own allocation, so references to nodes stay valid when nodes_ grows.
    auto* made = new node;
    made->id = u32(nodes_.size());
    made->generation = generation_++;
    made->type = file_type;
    made->mode = mode & PERMISSIONS;
    // A directory starts with two links, for its name and its own "."; each subdirectory later
    // adds one to its parent for "..".
    made->nlink = file_type == type::directory ? 2 : 1;
    made->atime = made->mtime = made->ctime = now();
    nodes_.push_back(made);
    return *made;
}

node* tree::find(u32 id)
{
    // Gives null for number 0, for one past the end and for a removed node.
    return id < nodes_.size() ? nodes_[id] : nullptr;
}

// A handle holds the number in bytes 0 to 3, the generation in 4 to 7, both big-endian, and the
// tag in the rest. All three must match, so an all-zero handle finds nothing.
node* tree::find(const handle& name)
{
    if (memcmp(name.bytes + NUMBER_BYTES, TAG, HANDLE_SIZE - NUMBER_BYTES) != 0)
        return nullptr;
    node* file = find(load_unaligned<be32>(name.bytes).host());
    if (!file || file->generation != load_unaligned<be32>(name.bytes + sizeof(u32)).host())
        return nullptr;
    return file;
}

handle tree::handle_of(const node& file) const
{
    handle name;
    put_word(name.bytes, file.id);
    put_word(name.bytes + sizeof(u32), file.generation);
    memcpy(name.bytes + NUMBER_BYTES, TAG, HANDLE_SIZE - NUMBER_BYTES);
    return name;
}

attributes tree::attributes_of(const node& file) const
{
    // Indexed by the node's type, so the order must follow the type numbers.
    constexpr u32 type_bits[] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK};
    const u32 size = file.type == type::directory ? DIRECTORY_SIZE : u32(file.data.size());
    return {.type = file.type,
            .mode = type_bits[file.type] | file.mode,
            .nlink = file.nlink,
            .uid = file.uid,
            .gid = file.gid,
            .size = size,
            .block_size = BLOCK_SIZE,
            .rdev = file.rdev,
            .blocks = (size + SECTOR - 1) / SECTOR,
            .fsid = FILESYSTEM_ID,
            .fileid = file.id,
            .atime = file.atime,
            .mtime = file.mtime,
            .ctime = file.ctime};
}

void tree::touch(node& file)
{
    file.mtime = file.ctime = now();
}

u32 tree::look_up(const node& directory, std::string_view name, node*& found)
{
    if (directory.type != type::directory)
        return status::notdir;
    if (name.size() > MAX_NAME)
        return status::nametoolong;
    if (name == "." || name == "..") {
        found = find(name == "." ? directory.id : directory.parent);
        return status::ok;
    }
    auto place = std::ranges::find(directory.entries, name, &entry::name);
    if (place == directory.entries.end())
        return status::noent;
    found = find(place->id);
    // An entry whose node is gone gives io rather than a null result with ok.
    return found ? status::ok : status::io;
}

// Walks from the root, skipping empty parts, so "/a//b" and "a/b" lead to the same node. After a
// failure `found` is not the wanted file.
u32 tree::look_up_path(std::string_view path, node*& found)
{
    found = find(ROOT);
    while (!path.empty()) {
        const size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == path.npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty())
            continue;
        // Passing `found` twice works because the first argument is already bound to the node
        // itself, not to the pointer that look_up() overwrites.
        if (u32 result = look_up(*found, part, found); result != status::ok)
            return result;
    }
    return status::ok;
}

u32 tree::create(node& directory, std::string_view name, u32 file_type, const settable& given,
                 node*& made)
{
    if (directory.type != type::directory)
        return status::notdir;
    if (name.size() > MAX_NAME)
        return status::nametoolong;
    if (!valid_name(name))
        return status::access;
    if (std::ranges::find(directory.entries, name, &entry::name) != directory.entries.end())
        return status::exist;
    node& fresh = add(file_type, given.mode == NO_CHANGE ? 0644 : given.mode);
    fresh.uid = given.uid == NO_CHANGE ? 0 : given.uid;
    fresh.gid = given.gid == NO_CHANGE ? 0 : given.gid;
    fresh.parent = directory.id;
    // Cookies only count up within a directory, and entries are appended, so the list stays in
    // cookie order even after removals.
    directory.entries.push_back({std::string(name), fresh.id, directory.next_cookie++});
    if (file_type == type::directory)
        ++directory.nlink;
    touch(directory);
    made = &fresh;
    if (file_type == type::regular && given.size != NO_CHANGE && given.size)
        fresh.data.resize(std::min<u32>(given.size, MAX_FILE));
    return status::ok;
}

void tree::unlink_from(node& directory, std::vector<entry>::iterator place)
{
    // Looked up before the erase, which invalidates `place`.
    node* file = find(place->id);
    directory.entries.erase(place);
    touch(directory);
    if (!file)
        return;
    if (file->type == type::directory) {
        --directory.nlink;
        // A directory has a single name, since link() refuses directories, so its count goes
        // straight to 0. A file with two names drops to 1 and lives on.
        file->nlink = 0;
    } else {
        --file->nlink;
        file->ctime = now();
    }
    if (file->nlink == 0) {
        // The slot is cleared first, while the number can still be read, so that old handles find
        // null and not freed memory.
        nodes_[file->id] = nullptr;
        delete file;
    }
}

u32 tree::remove(node& directory, std::string_view name, bool directory_wanted)
{
    if (directory.type != type::directory)
        return status::notdir;
    auto place = std::ranges::find(directory.entries, name, &entry::name);
    if (place == directory.entries.end())
        return status::noent;
    node* file = find(place->id);
    // `directory_wanted` tells the removal of a directory from that of a file; the wrong kind is
    // refused either way.
    if (file && directory_wanted != (file->type == type::directory))
        return directory_wanted ? status::notdir : status::isdir;
    if (file && directory_wanted && !file->entries.empty())
        return status::notempty;
    unlink_from(directory, place);
    return status::ok;
}

u32 tree::rename(node& from, std::string_view from_name, node& to, std::string_view to_name)
{
    if (from.type != type::directory || to.type != type::directory)
        return status::notdir;
    if (to_name.size() > MAX_NAME)
        return status::nametoolong;
    if (!valid_name(to_name))
        return status::access;
    auto source = std::ranges::find(from.entries, from_name, &entry::name);
    if (source == from.entries.end())
        return status::noent;
    node* moving = find(source->id);
    if (!moving)
        return status::io;
    // Climbs from the target directory to the root. Moving /a into /a/b meets b, then a, and is
    // refused, as it would cut the subtree off in a loop. The stop at ROOT is needed because the
    // root's parent is itself.
    for (u32 above = to.id; moving->type == type::directory; above = find(above)->parent) {
        if (above == moving->id)
            return status::access; // into itself
        if (above == ROOT)
            break;
    }
    // Without this, the target found below would be the source itself and would be unlinked.
    if (&from == &to && from_name == to_name)
        return status::ok;
    if (auto target = std::ranges::find(to.entries, to_name, &entry::name);
        target != to.entries.end()) {
        node* replaced = find(target->id);
        if (replaced && (replaced->type == type::directory) != (moving->type == type::directory))
            return replaced->type == type::directory ? status::isdir : status::notdir;
        if (replaced && replaced->type == type::directory && !replaced->entries.empty())
            return status::notempty;
        unlink_from(to, target);
        // When both directories are the same, the unlinking erased from the vector that `source`
        // points into, so it must be found again.
        source = std::ranges::find(from.entries, from_name, &entry::name);
    }
    const u32 id = source->id;
    from.entries.erase(source);
    to.entries.push_back({std::string(to_name), id, to.next_cookie++});
    // The ".." of a moved directory now counts for its new parent. Within one directory the counts
    // stay as they are.
    if (moving->type == type::directory && &from != &to) {
        --from.nlink;
        ++to.nlink;
        moving->parent = to.id;
    }
    touch(from);
    touch(to);
    moving->ctime = now();
    return status::ok;
}

u32 tree::link(node& file, node& directory, std::string_view name)
{
    if (file.type == type::directory)
        return status::isdir;
    if (directory.type != type::directory)
        return status::notdir;
    if (name.size() > MAX_NAME)
        return status::nametoolong;
    if (!valid_name(name))
        return status::access;
    if (std::ranges::find(directory.entries, name, &entry::name) != directory.entries.end())
        return status::exist;
    directory.entries.push_back({std::string(name), file.id, directory.next_cookie++});
    ++file.nlink;
    file.ctime = now();
    touch(directory);
    return status::ok;
}

u32 tree::set(node& file, const settable& given)
{
    // The size comes first because it alone can be refused; a failure then leaves the other
    // attributes untouched.
    if (given.size != NO_CHANGE) {
        if (file.type == type::directory)
            return status::isdir;
        if (given.size > MAX_FILE)
            return status::fbig;
        file.data.resize(given.size);
        touch(file);
    }
    if (given.mode != NO_CHANGE)
        file.mode = given.mode & PERMISSIONS;
    if (given.uid != NO_CHANGE)
        file.uid = given.uid;
    if (given.gid != NO_CHANGE)
        file.gid = given.gid;
    if (given.atime.seconds != NO_CHANGE)
        file.atime = given.atime;
    // Follows the resize, so a given time replaces the one that touch() set.
    if (given.mtime.seconds != NO_CHANGE)
        file.mtime = given.mtime;
    file.ctime = now();
    return status::ok;
}

u32 tree::write(node& file, u32 offset, std::span<const u8> bytes)
{
    if (file.type == type::directory)
        return status::isdir;
    if (file.type != type::regular)
        return status::io;
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (offset > MAX_FILE || bytes.size() > MAX_FILE - offset)
        return status::fbig;
    // A write past the end fills the gap with zeros: 4 bytes at offset 20 of a 10-byte file make
    // it 24 long, with 10 to 19 zero. A write inside the file does not shorten it.
    if (file.data.size() < offset + bytes.size())
        file.data.resize(offset + bytes.size());
    std::ranges::copy(bytes, file.data.begin() + offset);
    touch(file);
    return status::ok;
}

u32 tree::file_count() const
{
    // Empty slots are left out but the root counts, so a new tree gives 1.
    return u32(std::ranges::count_if(nodes_, [](const node* file) { return file != nullptr; }));
}

} // namespace nfs_tree
