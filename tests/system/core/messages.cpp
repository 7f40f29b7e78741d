// Message queues.

#include "runtime/ipc.h"
#include "support/memory.h"
#include "support/tasks.h"

namespace {

// Sends and receives through one static buffer and checks sizes, choice by type, waiting and
// wakeup of message queues. Most tests make a private queue with new_queue, fill it with send and
// look at the call results or at the counters from status_of. Calls that have to wait run in a
// child started by blocked, which first makes sure that the child really sleeps; the parent then
// causes the event that ends the wait and collects the child with wait_for.
struct {
    s32 type;
    char text[MSG_MAX_SIZE + 1];
} message;

int new_queue(u16 max_bytes = MSG_QUEUE_BYTES)
{
    int id = sys::msgget(IPC_PRIVATE, 0666);
    message_queue_status wanted{.permission = {.mode = 0666}, .max_bytes = max_bytes};
    REQUIRE_EQ(sys::msgctl(id, IPC_SET, &wanted), 0);
    return id;
}

message_queue_status status_of(int queue)
{
    message_queue_status status{};
    CHECK_EQ(sys::msgctl(queue, IPC_STAT, &status), 0);
    return status;
}

long send(int queue, s32 type, size_t size, u32 flags = 0)
{
    message.type = type;
    return sys::msgsnd(queue, &message, size, flags);
}

// A child whose call blocks, and must end with `result`.
pid_t blocked(long result, auto call)
{
    pid_t child = spawn([&] {
        // With SA_RESTART set, an -EINTR from the call shows that queue calls are not restarted
        // after a signal.
        handle_signal(SIGINT, [](int) {}, SA_RESTART);
        CHECK_EQ(call(), result);
    });
    let_others_run();
    // 0 means the child is still alive. Had the call returned at once, the child would have exited
    // by now.
    CHECK_EQ(sys::waitpid(child, nullptr, WNOHANG), 0);
    return child;
}

} // namespace

TEST_CASE(sizes_and_counters)
{
    needs_simulator();
    int queue = new_queue();
    CHECK_EQ(send(queue, 1, MSG_MAX_SIZE + 1), -EINVAL);
    CHECK_EQ(send(queue, 1, -1), -EINVAL);
    CHECK_EQ(send(queue, 0, 1), -EINVAL);
    CHECK_EQ(sys::msgsnd(queue, bad_pointer(), 1), -EFAULT);
    // The type just fits at the end of the page and is valid, so the fault comes from the text
    // behind it.
    char* edge = map_anonymous(page_size) + page_size - sizeof(s32);
    *edge = 1;
    CHECK_EQ(sys::msgsnd(queue, edge, 1), -EFAULT);
    simulator("fail kmalloc 1");
    CHECK_EQ(send(queue, 1, 1), -ENOMEM);

    memset(message.text, 'x', MSG_MAX_SIZE);
    CHECK_EQ(send(queue, 1, MSG_MAX_SIZE), 0);
    CHECK_EQ(send(queue, 2, 100), 0);
    CHECK_EQ(send(queue, 3, 7), 0);
    message_limits usage;
    sys::msgctl(0, MSG_INFO, &usage);
    // pool counts queues, map messages and total bytes: 100 + 7 beyond the largest one. The
    // refused sends must not appear here.
    CHECK(usage.pool == 1 && usage.map == 3 && usage.total == MSG_MAX_SIZE + 107);

    message = {};
    CHECK_EQ(sys::msgrcv(queue, &message, -1), -EINVAL);
    // A message too long for the buffer stays queued, so the same one can be fetched with
    // MSG_NOERROR, which cuts it to 10 bytes.
    CHECK_EQ(sys::msgrcv(queue, &message, 10, 2), -E2BIG);
    CHECK_EQ(sys::msgrcv(queue, &message, 10, 2, MSG_NOERROR), 10);
    CHECK_EQ(message.text, "xxxxxxxxxx");
    // The old form of the call passes the buffer and the wanted type, here 1, together in a
    // record.
    old_receive_arguments old_form{address_of(&message), 1};
    CHECK_EQ(sys::ipc(sys::ipc_operation(ipc_call::msgrcv), queue, MSG_MAX_SIZE, 0, &old_form),
             MSG_MAX_SIZE);
    CHECK_EQ(strlen(message.text), MSG_MAX_SIZE);

    message_queue_status status = status_of(queue);
    CHECK(status.messages == 1 && status.bytes == 7 && status.send_time && status.receive_time);
    CHECK(status.last_sender == sys::getpid() && status.last_receiver == sys::getpid());
    sys::msgctl(queue, IPC_RMID);
    sys::msgctl(0, MSG_INFO, &usage);
    // Removing the queue also discards the 7-byte message still in it.
    CHECK(usage.pool == 0 && usage.map == 0 && usage.total == 0);
}

TEST_CASE(the_wanted_type_chooses)
{
    // A message's size is its place in the queue.
    constexpr s32 types[] = {7, 4, 3, 3, 9};
    // A negative type asks for the lowest type up to its absolute value, so -5 takes the 3 at
    // place 2, not the 4 before it. INT32_MIN has no positive counterpart and must still accept
    // all types. MSG_EXCEPT makes no difference to a negative type.
    constexpr struct {
        s32 wanted;
        u32 flags;
        int place;
    } rows[] = {{0, 0, 0},          {3, 0, 2},          {9, 0, 4},          {5, 0, -ENOMSG},
                {-5, 0, 2},         {-3, 0, 2},         {-2, 0, -ENOMSG},   {INT32_MIN, 0, 2},
                {7, MSG_EXCEPT, 1}, {3, MSG_EXCEPT, 0}, {-5, MSG_EXCEPT, 2}};
    for (auto [wanted, flags, place] : rows) {
        int queue = new_queue();
        for (size_t size = 0; s32 type : types)
            send(queue, type, size++);
        CHECK_EQ(sys::msgrcv(queue, &message, MSG_MAX_SIZE, wanted, flags | IPC_NOWAIT), place,
                 "type %d", wanted);
        CHECK(place < 0 || message.type == types[place]);
        sys::msgctl(queue, IPC_RMID);
    }
}

TEST_CASE(a_sender_waits_for_room)
{
    int queue = new_queue();
    for (int count = 0; count < 4; ++count)
        send(queue, 1, 4000);
    // 4 * 4000 bytes leave less than 500 free.
    CHECK_EQ(send(queue, 1, 500, IPC_NOWAIT), -EAGAIN);
    pid_t sender = blocked(0, [&] { return send(queue, 1, 4000); });
    CHECK_EQ(sys::msgrcv(queue, &message, 4000), 4000);
    CHECK_EQ(wait_for(sender), 0);

    sender = blocked(0, [&] { return send(queue, 1, 500); });
    message_queue_status larger = status_of(queue);
    // 16000 + 500 just reaches the new limit, which is inclusive. IPC_SET itself has to wake the
    // sender, since nothing is received.
    larger.max_bytes = 16500;
    larger.permission.uid = ordinary_user;
    CHECK_EQ(sys::msgctl(queue, IPC_SET, &larger), 0);
    CHECK_EQ(wait_for(sender), 0);

    sys::setuid(ordinary_user);
    // The caller now owns the queue, so it is the limit above the default that needs privilege.
    CHECK_EQ(sys::msgctl(queue, IPC_SET, &larger), -EPERM);
}

TEST_CASE(empty_messages_fill_a_queue_too)
{
    // Empty messages take no bytes, so the byte limit also caps their number: three fit, the
    // fourth does not.
    int queue = new_queue(3);
    for (int result : {0, 0, 0, -EAGAIN})
        CHECK_EQ(send(queue, 1, 0, IPC_NOWAIT), result);
}

TEST_CASE(what_ends_a_wait)
{
    int queue = new_queue(1);
    auto receive = [&] { return sys::msgrcv(queue, &message, 1, 2); };
    pid_t served = blocked(1, receive);
    send(queue, 2, 1);
    CHECK_EQ(wait_for(served), 0);

    pid_t interrupted = blocked(-EINTR, receive);
    // Type 1 does not suit the receiver. It stays and fills the one-byte queue, which later makes
    // the sender block.
    send(queue, 1, 1);
    sys::kill(interrupted, SIGINT);
    CHECK_EQ(wait_for(interrupted), 0);

    // The remover lets nobody else run before the slot has a new queue.
    pid_t receiver = blocked(-EIDRM, receive);
    pid_t sender = blocked(-EIDRM, [&] { return send(queue, 1, 1); });
    set_policy(SCHED_FIFO, 1);
    CHECK_EQ(sys::msgctl(queue, IPC_RMID), 0);
    // The new queue takes the freed slot and holds a message the receiver would want. A waiter
    // that looked only at the slot would take it instead of giving -EIDRM.
    CHECK_EQ(send(new_queue(), 2, 1), 0);
    CHECK_EQ(wait_for(receiver), 0);
    CHECK_EQ(wait_for(sender), 0);
}
