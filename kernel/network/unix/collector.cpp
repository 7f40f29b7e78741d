// Files passed in Unix messages, and the collector of Unix sockets that only such messages hold.
//
// A socket whose file is passed can end up held by nothing but buffers queued on other Unix
// sockets, possibly in a cycle that no process can read. The collector marks every sock that a
// process can still reach, starting from those whose files have more references than messages
// hold, and frees the messages queued on the rest, which closes the files they carry.
//
// Each sock's in-flight count is the number of queued passes of its file. The sum of them all tells
// when there can be nothing to collect, so that a release costs nothing more while no socket is
// in flight. Runs in tasks only; a release that the collector's own freeing causes does not start
// it again.

#include "network/scm_messages.h"
#include "unix_internal.h"

namespace {

// The mark words: 0 unmarked; otherwise the next sock of the stack, or the end of it.
constexpr u32 MARK_END = ~0U;

int total_inflight;
bool collecting;
u32 stack_top = MARK_END;

sock* sock_at(u32 mark)
{
    return pointer_to<sock>(mark);
}

void push(sock& sk)
{
    unix_sock_area& area = unix_area(sk);
    if (area.mark != 0)
        return;
    area.mark = stack_top;
    stack_top = address_of(&sk);
}

sock* pop()
{
    if (stack_top == MARK_END)
        return nullptr;
    sock* top = sock_at(stack_top);
    stack_top = unix_area(*top).mark;
    return top;
}

template <typename Visit>
void for_each_sock(Visit visit)
{
    for (const sock_hash_chain& chain : unix_socket_table)
        for (sock_lookup_fields& fields : chain.removable())
            visit(sock_of(fields));
}

// A process holds the socket when its file has references beyond those that messages hold.
bool is_root(sock& sk)
{
    const socket* owner = sk.socket;
    return owner && owner->file && owner->file->count > unix_area(sk).inflight;
}

// Marks what `sk`'s queue holds. The first sock found is given back to be scanned next, so that a
// long chain runs through this loop and not through the stack.
sock* scan(sock& sk)
{
    sock* kept = nullptr;
    auto found = [&](sock& candidate) {
        if (!kept)
            kept = &candidate;
        else
            push(candidate);
    };
    for (skbuff& buffer : sk.receive_queue.buffers) {
        const unix_skb_control& control = unix_control(buffer);
        if (const scm_fd_list* list = control.fds)
            for (int index = 0; index < list->count; ++index)
                if (sock* passed = unix_sock_of_file(*list->files[index]))
                    found(*passed);
        if ((control.attributes & UNIX_CONNECTION_REQUEST) && buffer.sock && !buffer.sock->dead)
            found(*buffer.sock);
    }
    if (kept && unix_area(*kept).mark == 0) {
        unix_area(*kept).mark = MARK_END;
        return kept;
    }
    return nullptr;
}

void mark_reachable()
{
    for_each_sock([](sock& sk) { unix_area(sk).mark = 0; });
    for_each_sock([](sock& sk) {
        if (is_root(sk))
            push(sk);
    });
    while (sock* sk = pop())
        for (sock* next = sk; next;)
            next = scan(*next);
}

// The messages with files on every sock that nothing reaches go to be freed.
void sweep_unreachable()
{
    for_each_sock([](sock& sk) {
        if (unix_area(sk).mark != 0)
            return;
        for (skbuff& buffer : sk.receive_queue.buffers.removable())
            if (unix_control(buffer).fds) {
                skb_unlink(buffer);
                unix_defer_free(buffer);
            }
    });
    unix_free_deferred();
}

void change_inflight(open_file& file, int change)
{
    if (sock* sk = unix_sock_of_file(file)) {
        unix_area(*sk).inflight += change;
        total_inflight += change;
    }
}

void unix_destruct_fds(skbuff& buffer)
{
    scm_data control = {};
    unix_detach_fds(control, buffer);
    __scm_destroy(control);
    sock_wfree(buffer);
}

} // namespace

sock* unix_sock_of_file(open_file& file)
{
    if (!file.dentry || !file.dentry->inode)
        return nullptr;
    inode& node = *file.dentry->inode;
    if (!node.holds_socket)
        return nullptr;
    socket& owner = socket_of(node);
    if (!owner.sock || !owner.ops || owner.ops->family != AF_UNIX)
        return nullptr;
    return owner.sock;
}

void unix_attach_fds(scm_data& control, skbuff& buffer)
{
    scm_fd_list* list = std::exchange(control.fd_list, nullptr);
    for (int index = list->count - 1; index >= 0; --index)
        change_inflight(*list->files[index], 1);
    buffer.destructor = unix_destruct_fds;
    unix_control(buffer).fds = list;
}

void unix_detach_fds(scm_data& control, skbuff& buffer)
{
    scm_fd_list* list = std::exchange(unix_control(buffer).fds, nullptr);
    control.fd_list = list;
    buffer.destructor = sock_wfree;
    if (!list)
        return;
    for (int index = list->count - 1; index >= 0; --index)
        change_inflight(*list->files[index], -1);
}

void unix_gc()
{
    if (collecting || total_inflight == 0)
        return;
    collecting = true;
    mark_reachable();
    sweep_unreachable();
    collecting = false;
}
