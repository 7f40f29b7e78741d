// Naming Unix sockets: binding to a path or an abstract name, the names that the family makes up
// for unbound senders, and reporting a socket's own name or its peer's.
//
// A sock is named once. The name is checked again after every allocation, and taken before the
// file system is asked for a node, each of which may sleep, so that two binds of one socket cannot
// both succeed.

#include "lib/format.h"
#include "lib/string.h"
#include "unix_internal.h"
#include "vfs/path.h"

namespace {

constexpr size_t AUTOBIND_DIGITS = 8;
constexpr int AUTOBIND_LENGTH = sizeof(u16) + 1 + AUTOBIND_DIGITS;

bool is_named(const unix_sock_area& area)
{
    return area.address || area.dentry;
}

unix_addr* new_address()
{
    auto* address = kmalloc_new<unix_addr>(ALLOC_KERNEL);
    if (address)
        address->refcnt = 1;
    return address;
}

// The path is the caller's copy, which always ends with a 0. The address is the sock's before the
// node is made, which may sleep, so that a bind of the same socket by another task meanwhile finds
// it named.
int bind_path(socket& owner, sock& sk, unix_addr* address, const char* path)
{
    unix_sock_area& area = unix_area(sk);
    area.address = address;
    mode_t mode = S_IFSOCK | (owner.inode->mode & S_ACCESS_BITS);
    error_or<ref<dentry>> made = do_mknod(path, mode, 0);
    if (!made) {
        area.address = nullptr;
        kfree(address);
        return made.error() == -EEXIST ? -EADDRINUSE : made.error();
    }
    ref<dentry> entry = made.take();
    unix_move_to_chain(sk, unix_chain_of_inode(*entry->inode));
    area.dentry = entry.release();
    return 0;
}

int bind_abstract(sock& sk, unix_addr* address)
{
    if (sock* other = unix_find_by_name(address->name, address->len, sk.type, address->hash)) {
        unix_unlock(*other);
        kfree(address);
        return -EADDRINUSE;
    }
    unix_area(sk).address = address;
    unix_move_to_chain(sk, unix_chain_of_name(address->hash, sk.type));
    return 0;
}

} // namespace

int unix_bind(socket& owner, const socket_address* given, int length)
{
    sock& sk = *owner.sock;
    if (is_named(unix_area(sk)) || given->family != AF_UNIX)
        return -EINVAL;
    if (length == sizeof(u16))
        return unix_autobind(owner);

    unix_name name;
    if (int error = unix_check_name(given, length, name))
        return error;
    unix_addr* address = new_address();
    if (!address)
        return -ENOMEM;
    if (is_named(unix_area(sk))) {
        kfree(address);
        return -EINVAL;
    }
    memcpy(&address->name, &name.address, name.length);
    address->len = name.length;
    address->hash = name.hash;

    if (is_abstract(address->name))
        return bind_abstract(sk, address);
    return bind_path(owner, sk, address, name.address.path);
}

int unix_autobind(socket& owner)
{
    sock& sk = *owner.sock;
    unix_addr* address = new_address();
    if (!address)
        return -ENOMEM;
    if (is_named(unix_area(sk))) {
        kfree(address);
        return -EINVAL;
    }

    address->name.family = AF_UNIX;
    address->len = AUTOBIND_LENGTH;
    for (;;) {
        char digits[AUTOBIND_DIGITS + 1];
        bounded_writer{digits}.print("%08x", unix_autobind_counter++);
        memcpy(address->name.path + 1, digits, AUTOBIND_DIGITS);
        address->hash = unix_hash_name(address->name, address->len);
        sock* other = unix_find_by_name(address->name, address->len, sk.type, address->hash);
        if (!other)
            break;
        unix_unlock(*other);
    }
    unix_area(sk).address = address;
    unix_move_to_chain(sk, unix_chain_of_name(address->hash, sk.type));
    return 0;
}

int unix_getname(socket& owner, socket_address* result, int* length, bool peer)
{
    sock* sk = owner.sock;
    if (peer) {
        sk = sk->pair;
        if (!sk)
            return -ENOTCONN;
    }
    const unix_addr* address = unix_area(*sk).address;
    if (!address) {
        result->family = AF_UNIX;
        *length = sizeof(u16);
        return 0;
    }
    memcpy(result, &address->name, address->len);
    *length = address->len;
    return 0;
}
