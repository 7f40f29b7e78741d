// Message queues.
//
// Every change wakes all who wait on the other side, and each of them looks again. The text is
// copied while its message is on no queue, because copying may sleep.

#include "calls.h"
#include "table.h"

namespace {

// The text follows the record.
struct queued_message {
    list_link link = {};
    s32 type = 0;
    u16 size = 0;

    char* text() { return reinterpret_cast<char*>(this + 1); }
};

// `status.messages` and `status.bytes` must agree with the list, so whoever links or unlinks a
// message also calls `count_message`. A caller must keep its `ref` through a sleep, because
// `removed` is read after waking.
struct message_queue : ipc_object {
    message_queue_status status = {.max_bytes = MSG_QUEUE_BYTES};
    list<queued_message, &queued_message::link> messages = {};
    wait_head writers = {};
    wait_head readers = {};
};

constinit ipc_table<message_queue> msg_queues;
int total_messages;
int total_bytes;

// `direction` is 1 for a message that comes and -1 for one that goes.
void count_message(message_queue& queue, const queued_message& message, int direction)
{
    queue.status.messages += direction;
    queue.status.bytes += direction * message.size;
    total_messages += direction;
    total_bytes += direction * message.size;
}

owned<queued_message> take_message(message_queue& queue, queued_message& message)
{
    // The returned owner frees the message when it goes out of scope, so a caller that ignores the
    // result destroys the message.
    message.link.unlink();
    count_message(queue, message, -1);
    return owned<queued_message>{&message};
}

// Sleeps on `head` until `ready()`. `would_block` is the error for a caller who will not wait.
template <typename Ready>
int wait_for_queue(message_queue& queue, wait_head& head, u32 access, u32 flags, int would_block,
                   Ready ready)
{
    for (;;) {
        // All of this is tested again after each sleep, since the queue may have been removed or
        // its permissions changed meanwhile. `ready()` comes before the tests for `IPC_NOWAIT` and
        // signals, so a call that can be served at once succeeds in spite of either.
        if (queue.removed)
            return -EIDRM;
        if (int error = ipc_check_permission(queue.status.permission, access))
            return error;
        if (ready())
            return 0;
        if (flags & IPC_NOWAIT)
            return would_block;
        if (signal_pending())
            return -EINTR;
        interruptible_sleep_on(head);
    }
}

// Empty messages take room too, or there would be no end to them.
int wait_for_room(message_queue& queue, size_t size, u32 flags)
{
    const message_queue_status& status = queue.status;
    return wait_for_queue(queue, queue.writers, IPC_WRITE, flags, -EAGAIN, [&] {
        // With a limit of 16384 and 16000 bytes queued, a text of 384 still fits and one of 400
        // waits. The same number also limits the count of messages.
        return status.bytes + size <= status.max_bytes && status.messages < status.max_bytes;
    });
}

queued_message* choose_message(message_queue& queue, s32 wanted, u32 flags)
{
    queued_message* lowest = nullptr;
    for (queued_message& message : queue.messages) {
        // Zero takes the first message, and a positive number the first of that type, or of any
        // other type with `MSG_EXCEPT`. A negative one takes the lowest type up to its magnitude,
        // the oldest among equals: for -3 and types 5, 2, 3, 2 it is the first 2. The message's
        // type is negated rather than `wanted`, as the smallest s32 has no positive counterpart.
        if (wanted == 0 || (wanted > 0 && (message.type == wanted) != bool(flags & MSG_EXCEPT)))
            return &message;
        if (wanted < 0 && -message.type >= wanted && (!lowest || message.type < lowest->type))
            lowest = &message;
    }
    return lowest;
}

void msg_free_queue(message_queue& queue)
{
    while (queued_message* message = queue.messages.front())
        take_message(queue, *message);
    // Both sides are woken because nothing will come to a removed queue that could wake them
    // later.
    wake_sleepers(queue.writers);
    wake_sleepers(queue.readers);
    msg_queues.remove(queue);
}

int set_queue(message_queue& queue, const message_queue_status& wanted)
{
    if (!may_administer(queue.status.permission))
        return -EPERM;
    // The test looks at the wanted limit alone, so even keeping a limit that was raised earlier
    // needs the capability.
    if (wanted.max_bytes > MSG_QUEUE_BYTES && !capable(capability::sys_resource))
        return -EPERM;

    queue.status.max_bytes = wanted.max_bytes;
    change_ownership(queue.status.permission, wanted.permission);
    queue.status.change_time = current_second();
    // A higher limit may have made room, and changed permissions may now turn a waiting writer
    // away.
    wake_sleepers(queue.writers);
    return 0;
}

int control_queue(int id, int command, user_ptr<void> buffer)
{
    message_queue_status wanted;
    // The settings are read before the queue is looked up, because the copy may sleep and the
    // queue could go in the meantime.
    if (command == IPC_SET && user_read_value(wanted, buffer.as<message_queue_status>()))
        return -EFAULT;

    error_or<ref<message_queue>> queue = msg_queues.find(id);
    if (!queue)
        return queue.error();
    if (command == IPC_STAT)
        return msg_queues.copy_status(*queue, buffer);
    if (command == IPC_SET)
        return set_queue(*queue, wanted);

    // Only `IPC_RMID` gets this far, as `sys_msgctl` passes on no other command.
    if (!may_administer(queue->status.permission))
        return -EPERM;
    msg_free_queue(*queue);
    return 0;
}

int msg_proc_list(proc_read& read)
{
    constexpr const char* heading = "       key      msqid perms cbytes  qnum lspid lrpid   uid   "
                                    "gid  cuid  cgid      stime      rtime      ctime\n";
    return msg_queues.list(read, heading,
                           [](bounded_writer& out, const message_queue_status& status) {
                               out.print(" %5u %5u %5u %5u", status.bytes, status.messages,
                                         status.last_sender, status.last_receiver);
                               print_owners(out, status.permission);
                               out.print("%10u %10u %10u\n", status.send_time, status.receive_time,
                                         status.change_time);
                           });
}

} // namespace

BOOT_CODE void msg_queue_init()
{
    add_ipc_listing("sysvipc/msg", msg_proc_list);
}

long sys_msgget(ipc_key key, u32 flags)
{
    auto msg_new_queue = [&] {
        return msg_queues.add(key, flags, [](message_queue&) { return true; });
    };
    return msg_queues.get(key, flags, msg_new_queue, [](message_queue&) { return 0; });
}

long sys_msgsnd(int id, user_ptr<const s32> buffer, size_t size, u32 flags)
{
    // A negative size from `sys_ipc` arrives here as a huge unsigned one and is refused too.
    if (size > MSG_MAX_SIZE || id < 0)
        return -EINVAL;
    s32 type;
    if (int error = user_read_value(type, buffer))
        return error;
    // Zero and negative types have meanings of their own when a receiver chooses.
    if (type < 1)
        return -EINVAL;

    error_or<ref<message_queue>> queue = msg_queues.find(id);
    if (!queue)
        return queue.error();
    // Waiting before the allocation keeps a blocked sender from holding kernel memory for its
    // text.
    if (int error = wait_for_room(*queue, size, flags))
        return error;

    owned<queued_message> message{
        construct_in<queued_message>(kmalloc(sizeof(queued_message) + size, ALLOC_KERNEL))};
    if (!message)
        return -ENOMEM;
    message->type = type;
    message->size = size;
    if (user_copy_in(message->text(), buffer + 1, size))
        return -EFAULT;

    // Those two steps may have slept, and the room, or the queue, may be gone.
    if (int error = wait_for_room(*queue, size, flags))
        return error;

    // Nothing sleeps between the second check for room and the linking, so the room found is still
    // there.
    count_message(*queue, *message, 1);
    queue->messages.push_back(*message.release());
    queue->status.last_sender = current->pid;
    queue->status.send_time = current_second();
    wake_sleepers(queue->readers);
    return 0;
}

long sys_msgrcv(int id, user_ptr<s32> buffer, int size, s32 wanted, u32 flags)
{
    if (size < 0)
        return -EINVAL;
    error_or<ref<message_queue>> queue = msg_queues.find(id);
    if (!queue)
        return queue.error();

    queued_message* chosen = nullptr;
    if (int error = wait_for_queue(*queue, queue->readers, IPC_READ, flags, -ENOMSG,
                                   [&] { return chosen = choose_message(*queue, wanted, flags); }))
        return error;
    // Refused while the message is still linked, so it stays for a receiver with a larger buffer.
    if (chosen->size > size && !(flags & MSG_NOERROR))
        return -E2BIG;

    // `chosen` is still valid because nothing has slept since it was picked. From here no other
    // receiver can find the message, and it is freed on every return.
    owned<queued_message> message = take_message(*queue, *chosen);
    queue->status.last_receiver = current->pid;
    queue->status.receive_time = current_second();
    wake_sleepers(queue->writers);

    // With `MSG_NOERROR`, a buffer of 100 gets the first 100 bytes of a 300-byte text, and the
    // rest is dropped with the message.
    size = std::min<int>(size, message->size);
    if (user_write_value(message->type, buffer) || user_copy_out(buffer + 1, message->text(), size))
        return -EFAULT;
    return size;
}

long sys_msgctl(int id, int command, user_ptr<void> buffer)
{
    if (id < 0)
        return -EINVAL;

    switch (command) {
    case IPC_INFO:
        return msg_queues.copy_summary(message_limits{}, buffer);
    case MSG_INFO:
        // The same record as for `IPC_INFO`, with three of its fields replaced by the present
        // number of queues, messages and bytes.
        return msg_queues.copy_summary(
            message_limits{.pool = msg_queues.count(), .map = total_messages, .total = total_bytes},
            buffer);
    // For this command `id` is a slot in the table and not a queue's identifier.
    case MSG_STAT:
        return buffer ? msg_queues.copy_status_of_slot(id, buffer) : -EFAULT;
    case IPC_STAT:
    case IPC_SET:
        return buffer ? control_queue(id, command, buffer) : -EFAULT;
    case IPC_RMID:
        return control_queue(id, command, buffer);
    default:
        return -EINVAL;
    }
}
