// What networking offers kernel code and no program reaches: the generator, the message limiter,
// socket buffers and their queues, socks with their lock, lists and charges, kernel sockets, and
// the vector and attribute routines. Needs the module "socket_family".

#include "core/bottom_half.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "cpu_board/checksum.h"
#include "cpu_board/user_access.h"
#include "network/iovec.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "network/utilities.h"
#include "support/check.h"
#include "support/socket_family.h"

#include <algorithm>
#include <array>

namespace {

constexpr u32 RANDOM_MULTIPLIER = 69069;
constexpr int RATE_BURST = 10;
constexpr u32 DESTROY_RETRY = 10 * HZ;

// Routing draws numbers at boot, so the seed is somewhere along its sequence by now.
void the_generator_steps_through_its_sequence()
{
    // Each result is the generator's state mixed with jiffies, so a second XOR recovers the state.
    // Neither a tick nor another draw by an interrupt handler may come between the calls. A state
    // of 2 would be followed by 2 * 69069 + 1 = 138139, modulo 2^32.
    interrupt_guard masked;
    u32 first = net_random() ^ jiffies;
    CHECK_EQ(net_random() ^ jiffies, first * RANDOM_MULTIPLIER + 1);
}

void the_limiter_allows_a_burst_then_one_message_in_five_seconds()
{
    {
        // With the clock held still no allowance is earned during the loop, so ten calls pass and
        // the eleventh is refused. This counts on a full allowance at the start.
        interrupt_guard masked;
        for (int message = 0; message < RATE_BURST; ++message)
            CHECK_EQ(net_ratelimit(), 1, "message %d", message);
        CHECK_EQ(net_ratelimit(), 0);
    }
    // The wait earns one message and not a new burst, hence the refusal right after the first
    // success.
    sleep_ticks(net_message_cost);
    CHECK_EQ(net_ratelimit(), 1);
    CHECK_EQ(net_ratelimit(), 0);
}

void buffers_are_sized_in_steps_of_16()
{
    u32 in_use = net_skbcount;
    skbuff* empty = alloc_skb(0, ALLOC_KERNEL);
    skbuff* odd = alloc_skb(17, ALLOC_KERNEL);
    if (!CHECK(empty && odd))
        return;
    // Sizes round up to a multiple of 16: 17 becomes 32, while 0 stays 0 and leaves head and end
    // equal.
    CHECK(empty->truesize == 0 && empty->head == empty->end && empty->users == 1);
    CHECK(odd->truesize == 32 && odd->end == odd->head + 32 && odd->data_users() == 1);
    CHECK_EQ(net_skbcount, in_use + 2);

    skb_reserve(*odd, 8);
    __builtin_memcpy(skb_put(*odd, 4), "data", 4);
    // Pulling 5 bytes from a buffer that holds 4 must fail without moving anything. The push then
    // uses up exactly the 8 reserved bytes, which brings data back to head.
    CHECK(!skb_pull(*odd, 5) && odd->len == 4 && odd->data == odd->head + 8);
    CHECK_EQ(skb_push(*odd, 8), odd->head);
    kfree_skb(*empty);
    kfree_skb(*odd);
    CHECK_EQ(net_skbcount, in_use);
}

void clones_share_and_copies_do_not()
{
    u32 in_use = net_skbcount;
    skbuff* original = alloc_skb(64, ALLOC_KERNEL);
    if (!CHECK(original))
        return;
    skb_reserve(*original, 16);
    __builtin_memcpy(skb_put(*original, 6), "shared", 6);
    // The header pointer stands 18 bytes past head. A copy has a different head, so the pointer
    // must be moved along with the data and not just copied.
    original->transport_header = original->data + 2;

    skbuff* clone = skb_clone(*original, ALLOC_KERNEL);
    if (!CHECK(clone))
        return;
    // Both buffers are marked cloned because they share data, but only the new one is_clone.
    CHECK(clone->head == original->head && clone->is_clone && clone->cloned && original->cloned);
    CHECK_EQ(original->data_users(), 2);

    skbuff* copy = skb_copy(*clone, ALLOC_KERNEL);
    if (!CHECK(copy))
        return;
    CHECK(copy->head != clone->head && !copy->cloned && !copy->is_clone);
    CHECK(copy->data - copy->head == 16 && copy->transport_header == copy->data + 2);
    // All 64 bytes are compared, not just the six in use: a copy takes over the headroom and the
    // tail as well.
    CHECK(__builtin_memcmp(copy->head, clone->head, 64) == 0);

    // Headroom grows from 16 to 40, so data lands at head + 40 and the transport header at head +
    // 42.
    skbuff* roomy = skb_realloc_headroom(*clone, 40);
    if (!CHECK(roomy))
        return;
    CHECK(roomy->headroom() == 40 && roomy->len == 6 && roomy->transport_header == roomy->data + 2);
    CHECK(__builtin_memcmp(roomy->data, "shared", 6) == 0);

    // The data outlives the first head that lets go of it.
    kfree_skb(*original);
    CHECK(clone->data_users() == 1 && __builtin_memcmp(clone->data, "shared", 6) == 0);
    for (skbuff* buffer : {clone, copy, roomy})
        kfree_skb(*buffer);
    CHECK_EQ(net_skbcount, in_use);
}

void queues_keep_their_order_and_count()
{
    skbuff_queue queue;
    skb_queue_head_init(queue);
    std::array<skbuff*, 3> buffers;
    for (skbuff*& buffer : buffers)
        if (!CHECK((buffer = alloc_skb(8, ALLOC_KERNEL))))
            return;
    // Queued out of order on purpose: 1 at the tail, 0 at the head, then 2 at the tail must give
    // 0, 1, 2.
    skb_queue_tail(queue, *buffers[1]);
    skb_queue_head(queue, *buffers[0]);
    skb_queue_tail(queue, *buffers[2]);
    CHECK(skb_queue_len(queue) == 3 && buffers[1]->list == &queue);
    // Unlinking needs no queue argument, since the buffer's list field names it. Afterwards the
    // field is null and the buffer is the caller's to free.
    skb_unlink(*buffers[1]);
    CHECK(skb_queue_len(queue) == 2 && !buffers[1]->list);
    CHECK(skb_dequeue(queue) == buffers[0] && !buffers[0]->list);
    kfree_skb(*buffers[0]);
    kfree_skb(*buffers[1]);

    // One that is freed while still queued is freed all the same.
    kfree_skb(*buffers[2]);
    // Freeing does not take the buffer out of the queue's count, so the length still reads 1. The
    // queue must not be walked after this.
    CHECK_EQ(skb_queue_len(queue), 1);
}

void interrupts_get_buffers_without_sleeping()
{
    // ALLOC_KERNEL would normally permit sleeping, which is forbidden while this guard is held.
    // The allocator has to notice the context itself and still deliver.
    bottom_half_guard as_a_bottom_half;
    for (int call = 0; call < 6; ++call) {
        skbuff* buffer = alloc_skb(32, ALLOC_KERNEL);
        CHECK(buffer);
        if (buffer)
            kfree_skb(*buffer);
    }
}

// Gives a sock that belongs to no socket. Failure stops in bug_if(), so callers use the result
// unchecked; they also have to see that it is freed.
sock* test_sock()
{
    sock* sk = sk_alloc(TEST_FAMILY, ALLOC_KERNEL, true);
    bug_if(!sk);
    sock_init_data(nullptr, *sk);
    return sk;
}

// The receive handler is a lambda without captures, so what it sees has to be kept outside the
// function.
std::array<skbuff*, 4> arrivals;
unsigned arrived;

void backlog_is_handed_on_in_arrival_order()
{
    sock& sk = *test_sock();
    // The handler owns each buffer it is given and frees it. Only the addresses stay in arrivals,
    // to be compared and not followed.
    sk.backlog_rcv = [](sock&, skbuff& buffer) {
        arrivals[arrived++] = &buffer;
        kfree_skb(buffer);
        return 0;
    };
    lock_sock(sk);
    CHECK_EQ(sk.lock_owned, 1);
    std::array<skbuff*, 3> sent;
    for (skbuff*& buffer : sent) {
        if (!CHECK((buffer = alloc_skb(8, ALLOC_KERNEL))))
            return;
        // Bottom halves are held off just for the push; the guard ends with each round, so the
        // next ALLOC_KERNEL allocation runs without it.
        bottom_half_guard held_off;
        sk.backlog.push_back(*buffer);
    }
    // Giving up the lock is what runs the handler over the backlog, so the results can be checked
    // straight afterwards.
    release_sock(sk);
    CHECK(sk.lock_owned == 0 && sk.backlog.empty() && arrived == 3);
    CHECK(std::ranges::equal(sent, std::span{arrivals}.first(3)));
    sk_free(sk);
}

void charges_and_option_memory()
{
    sock& sk = *test_sock();
    // The limit itself is already too much; one byte less is the largest request granted. Freeing
    // names the same size, as that amount is taken off the charge.
    CHECK(!sock_kmalloc(sk, sysctl_optmem_max, ALLOC_KERNEL));
    void* most = sock_kmalloc(sk, sysctl_optmem_max - 1, ALLOC_KERNEL);
    CHECK(most && sk.opt_charged == sysctl_optmem_max - 1);
    sock_kfree_s(sk, most, sysctl_optmem_max - 1);

    skbuff* sent = sock_wmalloc(sk, 100, false, ALLOC_KERNEL);
    skbuff* received = sock_rmalloc(sk, 100, false, ALLOC_KERNEL);
    if (!CHECK(sent && received))
        return;
    // The charge is the rounded size of the buffer, not the 100 bytes asked for: 7 * 16 = 112.
    CHECK(sk.snd_charged == 112 && sk.rcv_charged == 112 && sent->sock == &sk);
    CHECK_EQ(sock_rspace(&sk), sysctl_rmem_default - 112);
    kfree_skb(*sent);
    kfree_skb(*received);
    CHECK(sk.snd_charged == 0 && sk.rcv_charged == 0 && sk.opt_charged == 0);

    // The pending errors are taken once each.
    sk.err = EIO;
    sk.err_soft = EAGAIN;
    socket owner = {.sock = &sk};
    // The value and length pointers lead to this function's stack, which user access accepts only
    // while the kernel segment is in force.
    kernel_segment_guard kernel_buffers;
    // The hard error comes out first, then the soft one, then 0, because reading an error clears
    // it.
    for (int expected : {EIO, EAGAIN, 0}) {
        int value = -1;
        int length = sizeof value;
        CHECK_EQ(
            sock_getsockopt(owner, SOL_SOCKET, SO_ERROR, as_user_ptr(&value), as_user_ptr(&length)),
            0);
        CHECK_EQ(value, expected);
    }
    sk_free(sk);
}

bool destroyed;

void a_sock_waits_for_its_last_buffer()
{
    sock_hash_chain list;
    sock& sk = *test_sock();
    sock& other = *test_sock();
    sklist_insert_socket(list, sk);
    sklist_insert_socket(list, other);
    sklist_remove_socket(list, other);
    // Removing a sock that is no longer on the list must do nothing.
    sklist_remove_socket(list, other);
    CHECK(list.front() == &sk && !list.after(sk));

    sock_hash_chain elsewhere;
    sklist_insert_socket(elsewhere, other);
    sklist_remove_socket(list, other);
    CHECK(elsewhere.front() == &other, "a sock on another list stays there");
    sklist_remove_socket(elsewhere, other);
    CHECK(elsewhere.empty());

    // This buffer stays charged to the sock, which is what keeps sklist_destroy_socket() from
    // finishing and makes it start a timer instead.
    skbuff* held = sock_wmalloc(sk, 10, false, ALLOC_KERNEL);
    if (!CHECK(held))
        return;
    sk.dead = 1;
    sk.destruct = [](sock&) { destroyed = true; };
    sklist_destroy_socket(&list, sk);
    CHECK(list.empty() && !destroyed && sk.timer.pending());
    // The buffer is freed halfway through the ten seconds. That alone destroys nothing; the sock
    // goes when the timer fires, which the second half plus one tick is sure to pass. By then sk
    // has been disposed of, so only other is freed below.
    sleep_ticks(DESTROY_RETRY / 2);
    kfree_skb(*held);
    CHECK(!destroyed);
    sleep_ticks(DESTROY_RETRY / 2 + 1);
    CHECK(destroyed);
    sk_free(other);
}

void kernel_callers_use_kernel_buffers()
{
    int in_use = sockets_in_use;
    socket* first = nullptr;
    socket* second = nullptr;
    if (!CHECK_EQ(sock_create(TEST_FAMILY, SOCK_DGRAM, 0, &first), 0))
        return;
    if (!CHECK_EQ(sock_create(TEST_FAMILY, SOCK_DGRAM, 0, &second), 0))
        return;
    CHECK_EQ(first->ops->socketpair(*first, *second), 0);
    {
        kernel_segment_guard kernel_buffers;
        char text[] = "kernel";
        iovec piece = {address_of(text), sizeof text};
        msghdr message = {.iov = address_of(&piece), .iov_count = 1};
        CHECK_EQ(sock_sendmsg(*first, message, sizeof text), static_cast<int>(sizeof text));

        char received[16] = {};
        piece = {address_of(received), sizeof received};
        message = {.iov = address_of(&piece), .iov_count = 1};
        // Sixteen bytes are offered but seven come back, "kernel" and its terminating zero.
        // MSG_DONTWAIT turns a lost message into a failed check instead of a hang.
        CHECK_EQ(sock_recvmsg(*second, message, sizeof received, MSG_DONTWAIT),
                 static_cast<int>(sizeof text));
        CHECK(__builtin_memcmp(received, text, sizeof text) == 0 && message.flags == 0);
    }
    sock_release(*first);
    sock_release(*second);
    CHECK_EQ(sockets_in_use, in_use);
    // NPROTO is one past the last valid family, and the two calls refuse it with different errors.
    CHECK_EQ(sock_register(net_family{.family = NPROTO}), -ENOBUFS);
    CHECK_EQ(sock_unregister(NPROTO), -EPERM);
}

// Partial sums that differ only in where the carries stand fold to the same checksum.
u16 folded(u32 sum)
{
    // One pass may carry again: 0x1ffff becomes 0x10000, and only the second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

void vectors_are_walked_by_offset()
{
    kernel_segment_guard kernel_buffers;
    u8 stream[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf1};
    // The split falls after an odd number of bytes, so the 16-bit word 0x56, 0x78 straddles both
    // pieces and the second piece's sum starts in the wrong byte lane.
    iovec split[] = {{address_of(stream), 3}, {address_of(stream + 3), 5}};
    iovec whole[] = {{address_of(stream), 8}};
    u8 copy[8] = {};
    u32 split_sum = 0;
    u32 whole_sum = 0;
    CHECK_EQ(csum_copy_fromiovec_at(copy, split, 0, 8, split_sum), 0);
    CHECK_EQ(csum_copy_fromiovec_at(copy, whole, 0, 8, whole_sum), 0);
    CHECK_EQ(folded(split_sum), folded(whole_sum));
    CHECK_EQ(folded(whole_sum), folded(csum_partial(stream, 8, 0)));
    CHECK(__builtin_memcmp(copy, stream, 8) == 0);

    u8 tail[4] = {};
    // Offset 4 is one byte into the second piece. Copying by offset leaves the vector as it was,
    // so its length is still 5.
    CHECK_EQ(memcpy_fromiovec_at(tail, split, 4, 4), 0);
    CHECK(__builtin_memcmp(tail, stream + 4, 4) == 0 && split[1].len == 5);

    u8 out[8] = {};
    // This routine does use up the vector: the empty piece is skipped, the next takes 2 bytes, and
    // the last takes 3 of its 6 and keeps 3.
    iovec into[] = {{address_of(out), 0}, {address_of(out), 2}, {address_of(out + 2), 6}};
    CHECK_EQ(memcpy_toiovec(into, stream, 5), 0);
    CHECK(into[1].len == 0 && into[2].len == 3 && __builtin_memcmp(out, stream, 5) == 0);
}

void attributes_end_at_a_short_one()
{
    alignas(u32) u8 list[12] = {};
    net_attribute first = {3, 1};
    __builtin_memcpy(list, &first, sizeof first);
    // The bogus pointer shows that parsing clears the table first. The attribute's length of 3 is
    // below its own 4-byte header, so nothing is entered.
    std::array<const net_attribute*, 2> table = {pointer_to<net_attribute>(1), nullptr};
    CHECK_EQ(attr_list_parse(table, reinterpret_cast<const net_attribute*>(list), sizeof list), 0);
    CHECK(!table[0] && !table[1]);

    // The first attribute spans 8 bytes, so {0, 0} is its payload. The third has the same type 2
    // and replaces it in table[1]; type 9 has no place in a table of two and is passed over.
    net_attribute attributes[] = {{8, 2}, {0, 0}, {4, 2}, {4, 9}};
    attr_list_parse(table, attributes, sizeof attributes);
    CHECK(table[0] == nullptr && table[1] == &attributes[2]);
}

void the_configuration_lock()
{
    rtnl_lock();
    CHECK_EQ(sem_down_trylock(rtnl_sem), 1);
    rtnl_unlock();
    // A result of 0 means the semaphore was taken, so the unlock below pairs with this call.
    CHECK_EQ(sem_down_trylock(rtnl_sem), 0);
    rtnl_unlock();
}

} // namespace

// The tests run in the context of the module load, where they may sleep. Loading succeeds whatever
// the checks find.
int init_module()
{
    the_generator_steps_through_its_sequence();
    the_limiter_allows_a_burst_then_one_message_in_five_seconds();
    buffers_are_sized_in_steps_of_16();
    clones_share_and_copies_do_not();
    queues_keep_their_order_and_count();
    interrupts_get_buffers_without_sleeping();
    backlog_is_handed_on_in_arrival_order();
    charges_and_option_memory();
    a_sock_waits_for_its_last_buffer();
    kernel_callers_use_kernel_buffers();
    vectors_are_walked_by_offset();
    attributes_end_at_a_short_one();
    the_configuration_lock();
    return 0;
}
