// The table of Unix socks, and finding a sock by its name.
//
// Seventeen chains: a sock bound to a path hangs on the chain of its inode's number, one with an
// abstract name on the chain of its name's hash and its type, and every other on the last chain.
// Only tasks walk or change them. A lookup locks what it finds, which keeps the record alive
// across the caller's sleeps until the caller unlocks it or hands the lock to a `pair` pointer.

#include "cpu_board/checksum.h"
#include "lib/string.h"
#include "unix_internal.h"
#include "vfs/path.h"

#include <string_view>

sock_hash_chain unix_socket_table[UNIX_HASH_SIZE + 1];
int unix_sock_count;

unsigned unix_chain_of_name(u32 hash, int type)
{
    return (hash ^ static_cast<u32>(type)) % UNIX_HASH_SIZE;
}

unsigned unix_chain_of_inode(const inode& node)
{
    return node.number % UNIX_HASH_SIZE;
}

namespace {

constexpr size_t FAMILY_BYTES = sizeof(u16);

bool has_name(sock& sk, const unix_socket_address& name, int length, int type)
{
    const unix_addr* address = unix_area(sk).address;
    return address && address->len == length && sk.type == type &&
           memcmp(&address->name, &name, length) == 0;
}

sock* find_by_inode(const inode& node)
{
    for (sock_lookup_fields& fields : unix_socket_table[unix_chain_of_inode(node)]) {
        sock& sk = sock_of(fields);
        const dentry* bound = unix_area(sk).dentry;
        if (bound && bound->inode == &node) {
            unix_lock(sk);
            return &sk;
        }
    }
    return nullptr;
}

} // namespace

credentials unix_caller_credentials()
{
    return {.pid = current->pid, .uid = current->euid, .gid = current->egid};
}

void unix_lock(sock& sk)
{
    brief_interrupt_guard masked;
    ++unix_area(sk).locks;
}

void unix_unlock(sock& sk)
{
    brief_interrupt_guard masked;
    --unix_area(sk).locks;
}

u32 unix_hash_name(const unix_socket_address& name, int length)
{
    u32 hash = csum_partial(&name, length, 0);
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash ^= hash >> 4;
    return hash;
}

int unix_check_name(const socket_address* address, int length, unix_name& name)
{
    if (length < static_cast<int>(UNIX_ADDRESS_MIN) ||
        length > static_cast<int>(sizeof(unix_socket_address)) || address->family != AF_UNIX)
        return -EINVAL;

    memcpy(&name.address, address, length);
    name.end = '\0';
    if (is_abstract(name.address)) {
        name.length = length;
        name.hash = unix_hash_name(name.address, length);
        return 0;
    }

    // The path, cut at the given length, with its terminating 0.
    size_t path_bytes = length - FAMILY_BYTES;
    if (path_bytes < UNIX_PATH_MAX)
        name.address.path[path_bytes] = '\0';
    // A path of the longest length has no room for its 0 in the address, which then goes without.
    std::string_view path{name.address.path, UNIX_PATH_MAX};
    size_t with_end = FAMILY_BYTES + std::min(path.find('\0'), path.size()) + 1;
    name.length = std::min(with_end, sizeof(unix_socket_address));
    name.hash = UNIX_HASH_SIZE;
    return 0;
}

void unix_move_to_chain(sock& sk, unsigned chain)
{
    sk.hash_link.unlink_if_linked();
    unix_area(sk).chain = chain;
    unix_socket_table[chain].push_front(sk);
}

void unix_remove_from_table(sock& sk)
{
    sk.hash_link.unlink_if_linked();
}

sock* unix_find_by_name(const unix_socket_address& name, int length, int type, u32 hash)
{
    for (sock_lookup_fields& fields : unix_socket_table[unix_chain_of_name(hash, type)]) {
        sock& sk = sock_of(fields);
        if (has_name(sk, name, length, type)) {
            unix_lock(sk);
            return &sk;
        }
    }
    return nullptr;
}

// Reaching a path needs the right to write to it, as opening it for writing would.
error_or<sock*> unix_find_peer(const unix_name& name, int type)
{
    if (is_abstract(name.address)) {
        sock* found = unix_find_by_name(name.address, name.length, type, name.hash);
        if (!found)
            return -ECONNREFUSED;
        return found;
    }

    error_or<ref<dentry>> entry = open_namei(name.address.path, file_mode::write, S_IFSOCK);
    if (!entry)
        return entry.error();
    sock* found = find_by_inode(*entry->inode);
    if (!found)
        return -ECONNREFUSED;
    if (found->type != type) {
        unix_unlock(*found);
        return -EPROTOTYPE;
    }
    return found;
}
