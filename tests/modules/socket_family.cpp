// A small socket family for testing the socket layer through the system calls; see
// "support/socket_family.h". Each message is one buffer charged to its sender and queued on the
// peer, with the passed files in its control area.

#include "support/socket_family.h"
#include "core/module.h"
#include "filesystems/procfs.h"
#include "network/datagram.h"
#include "network/iovec.h"
#include "network/scm_messages.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"

#include <algorithm>

namespace {

struct message_control {
    credentials creds;
    scm_fd_list* files;
};

message_control& control_of(skbuff& buffer)
{
    return buffer.control<message_control>();
}

// The passed files go with the buffer, wherever it is freed.
void free_message(skbuff& buffer)
{
    scm_data held = {.fd_list = std::exchange(control_of(buffer).files, nullptr)};
    __scm_destroy(held);
    sock_wfree(buffer);
}

// The one listening sock of the family, which every connect reaches. A connection waits on its
// queue as a buffer charged to the connecting sock, which keeps that sock in being until accept:
// an empty area would charge nothing.
sock* listener;

int pair_release(socket& owner, socket*)
{
    sock* sk = std::exchange(owner.sock, nullptr);
    if (!sk)
        return 0;
    if (listener == sk)
        listener = nullptr;
    if (sock* peer = std::exchange(sk->pair, nullptr)) {
        peer->pair = nullptr;
        peer->shutdown = sock_shutdown::receive | sock_shutdown::send;
        peer->state_change(*peer);
    }
    sk->socket = nullptr;
    sk->sleep = nullptr;
    sk->dead = 1;
    sklist_destroy_socket(nullptr, *sk);
    return 0;
}

int pair_socketpair(socket& first, socket& second)
{
    first.sock->pair = second.sock;
    second.sock->pair = first.sock;
    first.state = second.state = socket_state::connected;
    return 0;
}

int pair_listen(socket& owner, int)
{
    if (listener)
        return -EADDRINUSE;
    listener = owner.sock;
    owner.flags |= socket_flag::accepting;
    return 0;
}

int pair_connect(socket& owner, const socket_address*, int, unsigned)
{
    if (!listener || owner.sock->pair)
        return -ECONNREFUSED;
    skbuff* request = sock_wmalloc(*owner.sock, 1, true, ALLOC_KERNEL);
    if (!request)
        return -ENOMEM;
    skb_queue_tail(listener->receive_queue, *request);
    listener->data_ready(*listener, 0);
    owner.state = socket_state::connecting;
    return 0;
}

// A connection whose caller has gone already is accepted all the same, without a peer.
int pair_accept(socket& listening, socket& fresh, unsigned file_flags)
{
    int error = 0;
    skbuff* request = skb_recv_datagram(*listening.sock, 0, file_flags & O_NONBLOCK, error);
    if (!request)
        return error;
    sock& caller = *request->sock;
    if (!caller.dead) {
        caller.pair = fresh.sock;
        fresh.sock->pair = &caller;
        caller.socket->state = fresh.state = socket_state::connected;
    }
    kfree_skb(*request);
    return 0;
}

int pair_getname(socket& owner, socket_address* address, int* length, bool peer)
{
    if (peer && !owner.sock->pair)
        return -ENOTCONN;
    *address = {.family = TEST_FAMILY, .data = {peer ? 'p' : 's'}};
    *length = sizeof address->family + 1;
    return 0;
}

int pair_sendmsg(socket& owner, msghdr& message, int length, scm_data& control)
{
    sock& sk = *owner.sock;
    sock* peer = sk.pair;
    if (!peer)
        return -ENOTCONN;
    int error = 0;
    skbuff* buffer = sock_alloc_send_skb(sk, length, 0, message.flags & MSG_DONTWAIT, error);
    if (!buffer)
        return error;
    buffer->transport_header = buffer->data;
    control_of(*buffer) = {.creds = control.creds,
                           .files = std::exchange(control.fd_list, nullptr)};
    buffer->destructor = free_message;
    if (memcpy_fromiovec(skb_put(*buffer, length), pointer_to<iovec>(message.iov), length)) {
        kfree_skb(*buffer);
        return -EFAULT;
    }
    skb_queue_tail(peer->receive_queue, *buffer);
    peer->data_ready(*peer, length);
    return length;
}

int pair_recvmsg(socket& owner, msghdr& message, int length, unsigned flags, scm_data& control)
{
    sock& sk = *owner.sock;
    int error = 0;
    skbuff* buffer = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, error);
    if (!buffer)
        return error;

    u32 copied = std::min<u32>(length, buffer->len);
    if (copied < buffer->len)
        message.flags |= MSG_TRUNC;
    error = skb_copy_datagram_iovec(*buffer, 0, pointer_to<iovec>(message.iov), copied);
    if (!error) {
        if (message.name) {
            socket_address from = {.family = TEST_FAMILY, .data = {'p'}};
            __builtin_memcpy(pointer_to(message.name), &from, sizeof from.family + 1);
            message.name_len = sizeof from.family + 1;
        }
        message_control& carried = control_of(*buffer);
        control.creds = carried.creds;
        control.fd_list =
            flags & MSG_PEEK ? scm_fp_dup(carried.files) : std::exchange(carried.files, nullptr);
    }
    skb_free_datagram(sk, *buffer);
    return error ? error : static_cast<int>(copied);
}

constexpr socket_ops pair_ops = {
    .family = TEST_FAMILY,
    .dup = sock_no_dup,
    .release = pair_release,
    .bind = sock_no_bind,
    .connect = pair_connect,
    .socketpair = pair_socketpair,
    .accept = pair_accept,
    .getname = pair_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = pair_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = pair_sendmsg,
    .recvmsg = pair_recvmsg,
};

int pair_create(socket& owner, int protocol)
{
    if (owner.type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol != 0)
        return -EPROTONOSUPPORT;
    sock* sk = sk_alloc(TEST_FAMILY, ALLOC_KERNEL, true);
    if (!sk)
        return -ENOMEM;
    sock_init_data(&owner, *sk);
    owner.ops = &pair_ops;
    module_use_get(&this_module);
    sk->destruct = [](sock&) { module_use_put(&this_module); };
    return 0;
}

constexpr net_family family = {.family = TEST_FAMILY, .create = pair_create};

int show_counters(proc_read& read)
{
    read.page.print("sockets: used %d\nbuffers: %u\n", sockets_in_use, net_skbcount);
    return read.window();
}

} // namespace

int init_module()
{
    proc_node* entry = create_proc_entry("net/socket_family", S_IFREG | 0444, nullptr);
    if (!entry)
        return -ENOMEM;
    entry->text_reader = show_counters;
    return sock_register(family);
}

void cleanup_module()
{
    sock_unregister(TEST_FAMILY);
    remove_proc_entry("net/socket_family", nullptr);
}
