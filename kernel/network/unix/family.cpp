// The Unix-domain family: its start-up, its two operation tables, the making of its socks and the
// net/unix tunables.
//
// Only tasks come here. A sock is counted in `unix_sock_count` from its making until its record
// is freed, which bounds the socks that unreachable cycles can pin to twice the open files.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/sysctl.h"
#include "filesystems/procfs.h"
#include "network/datagram.h"
#include "network/unix.h"
#include "unix_internal.h"

#include <new>

u32 unix_autobind_counter = 1;
constinit wait_head unix_ack_wait;
constinit wait_head unix_dgram_wait;

int unix_destroy_delay = 10 * HZ;
int unix_delete_delay = 1 * HZ;
int unix_max_dgram_qlen = 10;

namespace {

constexpr int UNIX_PROTOCOL = 1; // the only protocol number besides 0

constinit const socket_ops unix_stream_ops = {
    .family = AF_UNIX,
    .dup = sock_no_dup,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
};

constinit const socket_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .dup = sock_no_dup,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = datagram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
};

// The address is shared with every sock accepted from a listener.
void unix_sock_destruct(sock& sk)
{
    unix_addr* address = std::exchange(unix_area(sk).address, nullptr);
    if (!address)
        return;
    bool last;
    {
        brief_interrupt_guard masked;
        last = --address->refcnt == 0;
    }
    if (last)
        kfree(address);
}

int unix_create(socket& owner, int protocol)
{
    if (protocol != 0 && protocol != UNIX_PROTOCOL)
        return -EPROTONOSUPPORT;
    owner.state = socket_state::unconnected;

    switch (owner.type) {
    case SOCK_STREAM:
        owner.ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        owner.type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        owner.ops = &unix_dgram_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create_sock(&owner, owner.type == SOCK_STREAM) ? 0 : -ENOMEM;
}

constexpr net_family unix_family = {.family = AF_UNIX, .create = unix_create};

} // namespace

constinit sysctl_entry unix_sysctl_table[] = {
    sysctl_ticks(1, "destroy_delay", 0644, unix_destroy_delay),
    sysctl_ticks(2, "delete_delay", 0644, unix_delete_delay),
    sysctl_integers(3, "max_dgram_qlen", 0600, unix_max_dgram_qlen),
    {},
};

sock* unix_create_sock(socket* owner, bool stream)
{
    if (unix_sock_count >= 2 * files_stat.max_files)
        return nullptr;
    sock* sk = sk_alloc(AF_UNIX, ALLOC_KERNEL, true);
    if (!sk)
        return nullptr;
    {
        // The destroy timer takes socks off the count.
        bottom_half_guard held;
        ++unix_sock_count;
    }

    sock_init_data(owner, *sk);
    if (stream)
        sk->write_space = unix_write_space;
    sk->destruct = unix_sock_destruct;
    new (&unix_area(*sk)) unix_sock_area{};
    unix_move_to_chain(*sk, UNIX_UNBOUND_CHAIN);
    return sk;
}

void unix_proto_init()
{
    printk("<6>Orvek networking: Unix-domain sockets\n");
    sock_register(unix_family);
    proc_node* entry = create_proc_entry("net/unix", S_IFREG | 0444, nullptr);
    if (entry)
        entry->text_reader = unix_proc_read;
}
