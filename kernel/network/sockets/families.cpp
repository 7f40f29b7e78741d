// Sockets themselves: the registry of families, and making and releasing a socket.
//
// A socket lives in an inode of no file system. The socket holds one reference on it, which
// `sock_release` gives back; each descriptor's dentry holds another. Only tasks come here.

#include "core/module.h"
#include "core/printk.h"
#include "filesystems/procfs.h"
#include "network/socket_layer.h"
#include "vfs/forward.h"

#include <new>

const net_family* net_families[NPROTO];
int sockets_in_use;

namespace {

constexpr mode_t SOCKET_MODE = S_IFSOCK | S_ACCESS_BITS;

// Opening a socket through its name in /proc reaches the socket's file operations, which refuse.
constexpr inode_operations socket_inode_operations = {.default_file_operations = &socket_file_ops};

bool is_known_type(int type)
{
    switch (type) {
    case SOCK_DGRAM:
    case SOCK_STREAM:
    case SOCK_RAW:
    case SOCK_RDM:
    case SOCK_SEQPACKET:
    case SOCK_PACKET:
        return true;
    default:
        return false;
    }
}

const net_family* find_or_load(unsigned family)
{
    if (!net_families[family]) {
        char name[sizeof "net-pf-00"];
        bounded_writer{name}.print("net-pf-%u", family);
        request_module(name);
    }
    return net_families[family];
}

} // namespace

socket* sock_alloc()
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;

    node->state = inode_state::dirty; // so that nobody tries to queue it for writing
    node->mode = SOCKET_MODE;
    node->operations = &socket_inode_operations;
    node->holds_socket = true;
    node->uid = current->fsuid;
    node->gid = current->fsgid;
    set_all_times(*node);

    auto* sock = new (&socket_of(*node)) socket{};
    wait_head_init(sock->wait);
    sock->inode = node.release();
    ++sockets_in_use;
    return sock;
}

void sock_release(socket& sock)
{
    if (sock.state != socket_state::unconnected)
        sock.state = socket_state::disconnecting;
    if (sock.ops)
        sock.ops->release(sock, nullptr);
    if (!sock.async_list.empty())
        printk("<3>sock_release: fasync list not empty!\n");
    sock.file = nullptr;
    --sockets_in_use;
    iput(*sock.inode);
}

int sock_create(int family, int type, int protocol, socket** result)
{
    if (static_cast<unsigned>(family) >= NPROTO)
        return -EINVAL;
    const net_family* owner = find_or_load(family);
    if (!owner)
        return -EINVAL;
    if (!is_known_type(type) || protocol < 0)
        return -EINVAL;

    socket* sock = sock_alloc();
    if (!sock) {
        printk("<4>socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = type;
    if (int error = owner->create(*sock, protocol); error < 0) {
        sock_release(*sock);
        return error;
    }
    *result = sock;
    return 0;
}

int sock_register(const net_family& family)
{
    if (static_cast<unsigned>(family.family) >= NPROTO) {
        printk("<2>protocol %d >= NPROTO(%d)\n", family.family, NPROTO);
        return -ENOBUFS;
    }
    net_families[family.family] = &family;
    return 0;
}

int sock_unregister(int family)
{
    if (static_cast<unsigned>(family) >= NPROTO)
        return -EPERM;
    net_families[family] = nullptr;
    return 0;
}

int socket_count_report(proc_read& read)
{
    read.page.print("sockets: used %d\n", sockets_in_use);
    return read.window();
}
