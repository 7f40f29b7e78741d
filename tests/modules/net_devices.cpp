// The network device layer as kernel code sees it: interface requests on lo, delivery through the
// loopback device and the receive backlog, queue disciplines on a device whose transmitter can be
// kept busy, multicast lists, and the destination and neighbour caches.

#include "abi/socket.h"
#include "core/bottom_half.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "core/task.h"
#include "cpu_board/checksum.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/dst.h"
#include "network/ethernet.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/qdisc.h"
#include "network/skb_routines.h"
#include "support/check.h"

#include <string_view>
#include <utility>

namespace {

// Requests by their numbers.
constexpr unsigned GET_NAME = 0x8910, GET_LIST = 0x8912, GET_FLAGS = 0x8913, SET_FLAGS = 0x8914,
                   SET_METRIC = 0x891e, GET_MTU = 0x8921, SET_MTU = 0x8922, SET_NAME = 0x8923,
                   GET_LINK_ADDRESS = 0x8927, ADD_MULTICAST = 0x8931, DELETE_MULTICAST = 0x8932,
                   GET_INDEX = 0x8933, GET_MAP = 0x8970, PRIVATE = 0x89f0;

constexpr u16 TEST_TYPE = 0x88b5; // set aside for experiments
// Payload bytes of a test frame; with the link header a frame is ETH_HLEN more, 114 bytes.
constexpr u32 PAYLOAD = 100;
constexpr u32 LOOPBACK_MTU = 3924;
constexpr int BACKLOG = 300;
constexpr u32 QUEUE_LENGTH = 100;
constexpr u32 HIGH_PRIORITY = 6;
constexpr u32 GC_FIRST = 1 * HZ;
constexpr u32 GC_SECOND = 6 * HZ;
constexpr u32 NEIGH_RETRANS = 1 * HZ;
constexpr int NEIGH_TEST_NUMBER = 99;
// The 2 in the first byte marks a locally administered address of a single station, not a group.
constexpr u8 PEER[ETH_ALEN] = {2, 0, 0, 0, 0, 9};
constexpr u8 OTHER_PEER[ETH_ALEN] = {2, 0, 0, 0, 0, 10};

// dev_ioctl copies through user pointers, so the kernel segment must be in force for it to accept
// an argument that lies in kernel memory.
int request(unsigned number, ifreq& argument)
{
    kernel_segment_guard kernel;
    return dev_ioctl(number, user_ptr<void>{address_of(&argument)});
}

ifreq named(const char* name)
{
    ifreq argument = {};
    // The structure starts zeroed, so a name shorter than IFNAMSIZ ends in a null; a longer one
    // would have no terminator.
    strncpy(argument.name, name, IFNAMSIZ);
    return argument;
}

// The value that the request puts in the union, or its error.
int asked(unsigned number, const char* name)
{
    ifreq argument = named(name);
    int result = request(number, argument);
    // Errors and answers share the result, so this suits only requests whose answers are not
    // negative.
    return result ? result : argument.value;
}

// Has to run first: it expects lo to be down still and leaves it up, with its first MTU, for the
// tests that send through it.
void lo_answers_interface_requests()
{
    CHECK_EQ(asked(GET_INDEX, "lo"), 1);
    CHECK_EQ(asked(GET_MTU, "lo"), static_cast<int>(LOOPBACK_MTU));
    CHECK_EQ(asked(GET_FLAGS, "lo") & 0xffff, IFF_LOOPBACK);
    CHECK_EQ(asked(GET_INDEX, "eth0"), -ENODEV);

    // The part after the colon is ignored in finding the device but must come back untouched in
    // the reply.
    ifreq alias = named("lo:1");
    CHECK_EQ(request(GET_LINK_ADDRESS, alias), 0);
    CHECK(strcmp(alias.name, "lo:1") == 0 && alias.address.family == ARPHRD_LOOPBACK);

    // This request works the other way round: the index goes in through the union and the name
    // comes out.
    ifreq by_index = {};
    by_index.value = 1;
    CHECK_EQ(request(GET_NAME, by_index), 0);
    CHECK(strcmp(by_index.name, "lo") == 0);

    // From the boot option.
    ifreq map = named("lo");
    CHECK_EQ(request(GET_MAP, map), 0);
    CHECK(map.map.irq == 5 && map.map.base_addr == 0x300, "irq %u base %x", map.map.irq,
          map.map.base_addr);

    ifreq up = named("lo");
    up.flags = IFF_UP;
    CHECK_EQ(request(SET_FLAGS, up), 0);
    // Only IFF_UP was asked for. IFF_LOOPBACK cannot be cleared by leaving it out, and IFF_RUNNING
    // is added by the device layer.
    CHECK_EQ(asked(GET_FLAGS, "lo") & 0xffff, IFF_UP | IFF_LOOPBACK | IFF_RUNNING);

    // The rows run in order, and the last puts back the MTU that the check after the loop expects.
    // 67 is one below the smallest that is accepted.
    constexpr struct {
        unsigned number;
        s32 value;
        int result;
    } changes[] = {{SET_METRIC, 1, -EOPNOTSUPP}, {SET_MTU, LOOPBACK_MTU, 0},
                   {SET_MTU, -1, -EINVAL},       {SET_MTU, 67, -EINVAL},
                   {SET_MTU, 1500, 0},           {SET_MTU, LOOPBACK_MTU, 0}};
    for (auto [number, value, result] : changes) {
        ifreq change = named("lo");
        change.value = value;
        CHECK_EQ(request(number, change), result, "%x with %d", number, value);
    }
    CHECK_EQ(asked(GET_MTU, "lo"), static_cast<int>(LOOPBACK_MTU));

    ifreq rename = named("lo");
    strncpy(rename.new_name, "loop", IFNAMSIZ);
    // The device is up by now, and a name can change only while it is down.
    CHECK_EQ(request(SET_NAME, rename), -EBUSY);

    ifreq multicast = named("lo");
    CHECK_EQ(request(ADD_MULTICAST, multicast), -EINVAL);

    // A null buffer asks only how much room the list would need.
    ifconf sizes = {.length = 0, .buffer = 0};
    {
        kernel_segment_guard kernel;
        CHECK_EQ(dev_ioctl(GET_LIST, user_ptr<void>{address_of(&sizes)}), 0);
    }
    CHECK_EQ(sizes.length, 0); // no family has registered its part yet

    // Taken from the running task itself, so they must be put back before return; a failed CHECK
    // does not leave the function, so the last line is reached.
    capability_set saved = std::exchange(current->cap_effective, capability_set{});
    ifreq unprivileged = named("lo");
    CHECK_EQ(request(SET_MTU, unprivileged), -EPERM);
    // Without privilege the answer is still that lo has no private requests, not -EPERM.
    CHECK_EQ(request(PRIVATE, unprivileged), -EOPNOTSUPP);
    current->cap_effective = saved;
}

// The administrator counts once however often the flag is set, and kernel users count one by one.
// Here the count goes 1, 1, then 2 with the kernel's user, 1 when the administrator withdraws, and
// 0 at the end; the device flag stays set until then.
void promiscuity_is_counted()
{
    netdevice& lo = loopback_dev;
    ifreq promiscuous = named("lo");
    promiscuous.flags = IFF_UP | IFF_PROMISC;
    CHECK_EQ(request(SET_FLAGS, promiscuous), 0);
    CHECK_EQ(request(SET_FLAGS, promiscuous), 0);
    CHECK_EQ(lo.promisc_count, 1);
    dev_set_promiscuity(lo, 1);
    promiscuous.flags = IFF_UP;
    CHECK_EQ(request(SET_FLAGS, promiscuous), 0);
    CHECK(lo.flags & IFF_PROMISC);
    // The request reports what the administrator asked for, so the mode that the kernel's user
    // still holds does not show.
    CHECK_EQ(asked(GET_FLAGS, "lo") & IFF_PROMISC, 0);
    dev_set_promiscuity(lo, -1);
    CHECK(!(lo.flags & IFF_PROMISC) && lo.promisc_count == 0);
}

// What note_packet keeps of a delivery, copied out because the buffer is freed at once.
struct seen_packet {
    char who;
    u8 pkt_class;
    bool own; // the buffer that was sent, not a clone
};

constinit seen_packet seen[8] = {};
constinit unsigned seen_count;
// Only compared with, never followed, as the buffer may be long freed.
constinit skbuff* sent_buffer;

// A handler owns the buffer it is given, so it is freed here whether or not there was room to
// record it.
int note_packet(skbuff& buffer, netdevice&, pack_handler& handler)
{
    // Deliveries past the eighth are not counted either, so seen_count is at most 8.
    if (seen_count < std::size(seen))
        seen[seen_count++] = {static_cast<char>(reinterpret_cast<address_t>(handler.data)),
                              buffer.pkt_class, &buffer == sent_buffer};
    kfree_skb(buffer);
    return 0;
}

// The data pointer carries the letter itself, not an address; note_packet turns it back into a
// character.
pack_handler handler_for(u16 type, char who)
{
    return {.type = to_be16(type),
            .func = note_packet,
            .data = reinterpret_cast<void*>(static_cast<address_t>(who))};
}

// Returns a frame ready for dev_queue_xmit, owned by the caller, or null without memory. The frame
// is addressed to PEER, except on lo, which leaves the destination empty.
skbuff* test_frame(netdevice& device, u16 type, u32 priority = 0)
{
    skbuff* buffer = alloc_skb(ETH_HLEN + PAYLOAD + 16, ALLOC_KERNEL);
    if (!buffer)
        return nullptr;
    // Headroom for the link header, which is put in front later: 14 of the 16 bytes are used.
    skb_reserve(*buffer, 16);
    memset(skb_put(*buffer, PAYLOAD), 'p', PAYLOAD);
    // Set before the link header goes in front, while `data` still points at the payload.
    buffer->network_header = buffer->data;
    eth_build_header(*buffer, device, type, PEER, nullptr, PAYLOAD);
    buffer->dev = &device;
    buffer->priority = priority;
    return buffer;
}

void lo_brings_back_what_it_sends()
{
    pack_handler first = handler_for(TEST_TYPE, 'a'), second = handler_for(TEST_TYPE, 'b'),
                 tap = handler_for(ETH_P_ALL, 't');
    for (pack_handler* handler : {&first, &second, &tap})
        dev_add_pack(*handler);

    // A copy, since get_stats returns the live counters; `after` below is a reference to those.
    net_device_stats before = *loopback_dev.get_stats(loopback_dev);
    u32 in_use = net_skbcount;
    skbuff* buffer = test_frame(loopback_dev, TEST_TYPE);
    if (!CHECK(buffer))
        return;
    sent_buffer = buffer;
    seen_count = 0;
    dev_queue_xmit(*buffer);
    // lo puts the packet on the receive backlog, which a bottom half empties later, so the
    // handlers have not run when dev_queue_xmit returns.
    sleep_ticks(2);

    // The tap sees it leave and come in; the handler registered last comes first; the buffer
    // itself goes to the last one that matches.
    CHECK_EQ(seen_count, 4U);
    constexpr seen_packet expected[] = {{'t', packet_class::outgoing, false},
                                        {'t', packet_class::host, false},
                                        {'b', packet_class::host, false},
                                        {'a', packet_class::host, true}};
    for (unsigned index = 0; index < std::size(expected) && index < seen_count; ++index)
        CHECK(seen[index].who == expected[index].who &&
                  seen[index].pkt_class == expected[index].pkt_class &&
                  seen[index].own == expected[index].own,
              "packet %u went to %c, class %u", index, seen[index].who, seen[index].pkt_class);

    net_device_stats& after = *loopback_dev.get_stats(loopback_dev);
    CHECK_EQ(after.tx_packets - before.tx_packets, 1U);
    CHECK_EQ(after.rx_bytes - before.rx_bytes, ETH_HLEN + PAYLOAD);
    for (pack_handler* handler : {&first, &second, &tap})
        dev_remove_pack(*handler);
    // The tap is already gone; removing it once more must do no harm.
    dev_remove_pack(tap);
    // Every clone made for the handlers has been freed, as well as the buffer itself.
    CHECK_EQ(net_skbcount, in_use);
}

void the_backlog_drops_until_it_has_drained()
{
    u32 in_use = net_skbcount;
    u32 dropped = netdev_rx_dropped;
    {
        // Holds off the bottom half that would empty the backlog while it is being filled.
        bottom_half_guard held;
        for (int count = 0; count < BACKLOG + 3; ++count) {
            // Memory must come without sleeping while bottom halves are held off.
            skbuff* buffer = alloc_skb(0, ALLOC_ATOMIC);
            if (!buffer)
                break;
            buffer->dev = &loopback_dev;
            buffer->mac.raw = buffer->data;
            netif_rx(*buffer);
        }
    }
    // Of 303 packets 301 are taken, one more than BACKLOG, because the length is compared before
    // the packet is added; the other 2 are dropped.
    CHECK_EQ(netdev_rx_dropped - dropped, 2U);
    sleep_ticks(2);
    CHECK_EQ(net_skbcount, in_use);

    // Now that the backlog is empty, one more packet must go in without raising the drop count.
    skbuff* after = alloc_skb(0, ALLOC_KERNEL);
    if (!CHECK(after))
        return;
    after->dev = &loopback_dev;
    after->mac.raw = after->data;
    netif_rx(*after);
    CHECK_EQ(netdev_rx_dropped - dropped, 2U);
    sleep_ticks(2);
}

// A card whose transmitter the test keeps busy.
struct test_card {
    // Counts refused attempts too, which is how the watchdog's tries are noticed.
    u32 calls;
    u32 taken;
    u32 first_priority;
    u32 uploads;
    u8 last_destination[ETH_ALEN];
    // The first payload byte of the frames taken, in order of sending, until the array is full.
    char marks[8];
    unsigned mark_count;
};

constinit test_card card = {};
// The device holds only a pointer to its name, so the characters need storage of their own that
// lasts as long as the device.
char card_name[IFNAMSIZ] = "qd0";
constinit netdevice card_device = {.name = card_name};

int card_transmit(skbuff& buffer, netdevice& device)
{
    ++card.calls;
    // Nonzero means not taken: the buffer stays with the queue, which offers it again later. After
    // a return of 0 it belongs to the card.
    if (device.tx_busy)
        return 1;
    if (card.taken++ == 0)
        card.first_priority = buffer.priority;
    memcpy(card.last_destination, buffer.data, ETH_ALEN);
    // The length test skips a frame without payload, which has no byte to record.
    if (card.mark_count < sizeof card.marks && buffer.len > ETH_HLEN)
        card.marks[card.mark_count++] = static_cast<char>(buffer.data[ETH_HLEN]);
    kfree_skb(buffer);
    return 0;
}

void card_upload(netdevice&)
{
    ++card.uploads;
}

// Needs set_up_card, which gives the card OTHER_PEER as its address. The destination is compared
// with it only in promiscuous mode, so a frame for PEER is another host's in the third row and the
// card's own in the fourth.
void frames_are_classified_by_their_destination_and_type()
{
    static constexpr u8 broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr u8 group[ETH_ALEN] = {1, 0, 0x5e, 0, 0, 1};
    // 0x0100 is 256, below the smallest type number, so it is taken as a length and the payload
    // decides: a start of 0xffff gives ETH_P_802_3, any other here ETH_P_802_2.
    constexpr struct {
        const u8* destination;
        bool promiscuous;
        u16 type;
        u16 payload_start;
        u8 pkt_class;
        u16 protocol;
    } rows[] = {
        {broadcast, false, ETH_P_IP, 0, packet_class::broadcast, ETH_P_IP},
        {group, false, ETH_P_ARP, 0, packet_class::multicast, ETH_P_ARP},
        {PEER, true, ETH_P_IP, 0, packet_class::other_host, ETH_P_IP},
        {PEER, false, ETH_P_IP, 0, packet_class::host, ETH_P_IP},
        {OTHER_PEER, true, 0x0100, 0xffff, packet_class::host, ETH_P_802_3},
        {OTHER_PEER, false, 0x0100, 0xaaaa, packet_class::host, ETH_P_802_2},
    };
    for (const auto& row : rows) {
        skbuff* buffer = alloc_skb(64, ALLOC_KERNEL);
        if (!CHECK(buffer))
            return;
        auto* header = reinterpret_cast<eth_header*>(skb_put(*buffer, ETH_HLEN));
        memcpy(header->destination, row.destination, ETH_ALEN);
        memcpy(header->source, PEER, ETH_ALEN);
        header->type = to_be16(row.type);
        // Copied without conversion: the two bytes of each value are the same, so their order does
        // not matter.
        memcpy(skb_put(*buffer, 2), &row.payload_start, 2);
        card_device.flags =
            row.promiscuous ? card_device.flags | IFF_PROMISC : card_device.flags & ~IFF_PROMISC;
        be16 protocol = eth_type_trans(*buffer, card_device);
        // The length of 2 shows that the link header was pulled off and only the payload start
        // remains.
        CHECK(protocol == to_be16(row.protocol) && buffer->pkt_class == row.pkt_class &&
                  buffer->len == 2,
              "type %x: protocol %x, class %u", row.type, protocol.host(), buffer->pkt_class);
        kfree_skb(*buffer);
    }
    card_device.flags &= ~IFF_PROMISC;

    // lo leaves the destination empty, whatever it is given.
    skbuff* looped = test_frame(loopback_dev, ETH_P_IP);
    if (CHECK(looped)) {
        constexpr u8 nobody[ETH_ALEN] = {};
        CHECK(memcmp(looped->data, nobody, ETH_ALEN) == 0 && looped->len == ETH_HLEN + PAYLOAD);
        kfree_skb(*looped);
    }
    skbuff* unresolved = alloc_skb(ETH_HLEN, ALLOC_KERNEL);
    if (CHECK(unresolved)) {
        // The header is put in front of `data`, so room for it has to be reserved first.
        skb_reserve(*unresolved, ETH_HLEN);
        // Without a destination the header is written incomplete, and the negative length tells
        // the caller that the address must still be resolved.
        CHECK_EQ(eth_build_header(*unresolved, card_device, ETH_P_IP, nullptr, nullptr, 0),
                 -static_cast<int>(ETH_HLEN));
        kfree_skb(*unresolved);
    }
}

// Padding after a short datagram is neither copied nor summed; a frame shorter than the headers
// is copied as it is.
void a_copied_frame_is_summed_over_its_datagram()
{
    constexpr unsigned datagram = 28, ip_header = 20;
    u8 frame[ETH_ZLEN] = {};
    auto* header = reinterpret_cast<eth_header*>(frame);
    header->type = to_be16(ETH_P_IP);
    u8* ip = frame + ETH_HLEN;
    // Version 4 and a header of 5 words, 20 bytes. The total length below is 28, which leaves 8
    // bytes of payload.
    ip[0] = 0x45;
    ip[3] = datagram;
    // Payload and padding get values other than zero and the filler, so padding copied by mistake
    // would show. The payload takes bytes 34 to 41 of the frame, the padding 42 to 59.
    for (unsigned at = ETH_HLEN + ip_header; at < ETH_ZLEN; ++at)
        frame[at] = static_cast<u8>(at);

    skbuff* buffer = alloc_skb(ETH_ZLEN, ALLOC_KERNEL);
    if (!CHECK(buffer))
        return;
    // Filler that shows where the copy ended.
    memset(buffer->data, 0xee, ETH_ZLEN);
    eth_copy_and_sum(*buffer, frame, ETH_ZLEN, 0);
    const u8* payload = frame + ETH_HLEN + ip_header;
    CHECK_EQ(buffer->csum, csum_partial(payload, datagram - ip_header, 0));
    CHECK_EQ(buffer->csum_state, checksum_state::from_device);
    CHECK(memcmp(buffer->data, frame, ETH_HLEN + datagram) == 0);
    CHECK_EQ(buffer->data[ETH_HLEN + datagram], 0xee);

    memset(buffer->data, 0xee, ETH_ZLEN);
    // 18 bytes do not hold a whole IP header, so there is no datagram length to go by.
    eth_copy_and_sum(*buffer, frame, ETH_HLEN + 4, 0);
    CHECK(memcmp(buffer->data, frame, ETH_HLEN + 4) == 0 && buffer->data[ETH_HLEN + 4] == 0xee);
    kfree_skb(*buffer);
}

void ethernet_limits_hold()
{
    // Both ends of the range, 68 and 1500, are accepted and their outer neighbours refused. The
    // last row leaves the card at 1500.
    constexpr struct {
        s32 mtu;
        int result;
    } rows[] = {{67, -EINVAL}, {1501, -EINVAL}, {68, 0}, {1500, 0}};
    for (auto [mtu, result] : rows) {
        ifreq change = named("qd0");
        change.value = mtu;
        CHECK_EQ(request(SET_MTU, change), result, "MTU %d", mtu);
    }
    socket_address address = {.family = ARPHRD_ETHER};
    // Only marks the card as running, which is enough for a change of address to be refused.
    card_device.start = 1;
    CHECK_EQ(card_device.set_hw_addr(card_device, address), -EBUSY);
    card_device.start = 0;
}

// A device without a queue whose driver sends into itself.
constinit netdevice* looping_device;

// The buffer still names the same device, so this comes straight back to the function while the
// first call is unfinished.
int send_again(skbuff& buffer, netdevice&)
{
    return dev_queue_xmit(buffer);
}

// The device and its name are on the stack, so it must be unregistered before return.
void a_device_that_sends_into_itself_drops_the_packet()
{
    char name[IFNAMSIZ] = "loop0";
    netdevice device = {.name = name};
    ether_setup(device);
    // Without a queue, dev_queue_xmit calls the driver directly. This follows ether_setup, which
    // sets a length of its own.
    device.tx_queue_len = 0;
    device.transmit = send_again;
    looping_device = &device;
    u32 in_use = net_skbcount;
    CHECK_EQ(register_netdevice(device), 0);
    CHECK_EQ(dev_open(device), 0);
    if (skbuff* buffer = test_frame(device, TEST_TYPE))
        dev_queue_xmit(*buffer);
    // The nested send must notice the loop and free the packet, not recurse or wait for itself.
    CHECK_EQ(net_skbcount, in_use);
    CHECK_EQ(unregister_netdevice(device), 0);
}

// A shared buffer stays the sender's; lo delivers a clone.
void lo_clones_a_shared_buffer()
{
    pack_handler handler = handler_for(TEST_TYPE, 's');
    dev_add_pack(handler);
    skbuff* buffer = test_frame(loopback_dev, TEST_TYPE);
    if (!CHECK(buffer))
        return;
    // Stands for a sender that keeps the buffer, so dev_queue_xmit receives one that has two
    // users.
    take_reference(*buffer);
    u8* data = buffer->data;
    u32 length = buffer->len;
    seen_count = 0;
    sent_buffer = buffer;
    dev_queue_xmit(*buffer);
    sleep_ticks(2);
    CHECK(seen_count == 1 && !seen[0].own);
    // Sending gave up one reference. Delivery pulled the link header from the clone, so the
    // position and length here are as before.
    CHECK(buffer->users == 1 && buffer->data == data && buffer->len == length);
    kfree_skb(*buffer);
    dev_remove_pack(handler);
}

// Registers and opens the card that later tests share. ether_setup comes first because it fills in
// defaults that the lines after it replace.
void set_up_card()
{
    ether_setup(card_device);
    card_device.transmit = card_transmit;
    card_device.set_mcast_list = card_upload;
    memcpy(card_device.hw_addr, OTHER_PEER, ETH_ALEN);
    CHECK_EQ(register_netdevice(card_device), 0);
    CHECK_EQ(dev_open(card_device), 0);
}

void the_queue_holds_what_a_busy_card_cannot_take()
{
    u32 in_use = net_skbcount;
    CHECK_EQ(card_device.tx_queue_len, QUEUE_LENGTH);
    // Kept past the closing of the card below, to show that opening it again brings back the same
    // discipline.
    qdisc& discipline = *card_device.qdisc;
    CHECK(&discipline != &noop_qdisc && discipline.enqueue);

    card_device.tx_busy = 1;
    // 102 frames of ordinary priority: the queue takes 101, one more than its length, and drops
    // the last.
    for (u32 count = 0; count < QUEUE_LENGTH + 2; ++count)
        if (skbuff* buffer = test_frame(card_device, TEST_TYPE))
            dev_queue_xmit(*buffer);
    CHECK_EQ(discipline.stats.drops, 1U);
    CHECK_EQ(discipline.queue.qlen, static_cast<s32>(QUEUE_LENGTH + 1));
    // Higher priority goes to a band of its own, so the full ordinary band does not keep this
    // frame out.
    if (skbuff* urgent = test_frame(card_device, TEST_TYPE, HIGH_PRIORITY))
        dev_queue_xmit(*urgent);
    CHECK_EQ(discipline.queue.qlen, static_cast<s32>(QUEUE_LENGTH + 2));

    card_device.tx_busy = 0;
    // Clearing tx_busy sends nothing by itself; the bottom half has to run the queue again.
    bh_raise(bottom_half::network);
    sleep_ticks(2);
    CHECK_EQ(card.taken, QUEUE_LENGTH + 2);
    // Sent last but first to leave. It relies on no earlier test having sent through the card,
    // since the priority is recorded only while `taken` is 0.
    CHECK_EQ(card.first_priority, HIGH_PRIORITY);
    CHECK_EQ(net_skbcount, in_use);

    // The watchdog tries a card that stays busy, within a period after the first.
    card_device.tx_busy = 1;
    if (skbuff* buffer = test_frame(card_device, TEST_TYPE))
        dev_queue_xmit(*buffer);
    // Read after the send, which has already tried the card once, so that only later tries count.
    u32 calls = card.calls;
    sleep_ticks(10 * HZ + 2);
    CHECK(card.calls > calls);
    // Closing throws away the frame that is still queued.
    CHECK_EQ(dev_close(card_device), 0);
    CHECK_EQ(discipline.queue.qlen, 0);
    CHECK_EQ(net_skbcount, in_use);
    card_device.tx_busy = 0;

    // Down, the card sends through the discipline that discards everything.
    CHECK_EQ(card_device.qdisc, &noop_qdisc);
    calls = card.calls;
    // The sender is told nothing of the discard: the result is 0 as for a frame that was sent.
    if (skbuff* buffer = test_frame(card_device, TEST_TYPE))
        CHECK_EQ(dev_queue_xmit(*buffer), 0);
    bh_raise(bottom_half::network);
    sleep_ticks(2);
    CHECK_EQ(card.calls, calls);
    CHECK_EQ(net_skbcount, in_use);
    CHECK_EQ(dev_open(card_device), 0);
    CHECK_EQ(card_device.qdisc, &discipline);
}

void names_and_registration()
{
    // Shares the name qd0 with the card, so it is refused and never becomes registered.
    netdevice twin = {.name = card_name};
    CHECK_EQ(register_netdevice(twin), -EEXIST);
    int error = 0;
    netdevice* named = dev_alloc("qd%d", error);
    if (CHECK(named)) {
        // qd0 is taken, so the pattern gives the next number. The device is only allocated, not
        // registered, so freeing it is enough.
        CHECK(strcmp(named->name, "qd1") == 0);
        kfree(named);
    }
    CHECK_EQ(unregister_netdevice(twin), -ENODEV);
}

void multicast_lists_count_their_users()
{
    constexpr u8 group[ETH_ALEN] = {1, 0, 0x5e, 0, 0, 1};
    card.uploads = 0;
    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN, false), 0);
    // The same address and length add a user to the entry instead of a second entry.
    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN, false), 0);
    CHECK(card_device.mcast_count == 1 && card_device.mcast_list->users == 2);
    // The length is part of the match, so five bytes of the same address make an entry of their
    // own.
    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN - 1, false), 0);
    CHECK_EQ(card_device.mcast_count, 2);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN - 1, false), 0);
    // The last argument asks for the administrator's hold, which nobody has taken yet; the two
    // kernel users do not count for it.
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, true), -ENOENT);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, false), 0);
    CHECK_EQ(card_device.mcast_count, 1);

    ifreq global = named("qd0");
    memcpy(global.address.data, group, ETH_ALEN);
    CHECK_EQ(request(ADD_MULTICAST, global), 0);
    CHECK_EQ(request(ADD_MULTICAST, global), 0);
    // One kernel user is left, and the administrator counts once although the request was made
    // twice.
    CHECK_EQ(card_device.mcast_list->users, 2);
    CHECK_EQ(request(DELETE_MULTICAST, global), 0);
    CHECK_EQ(request(DELETE_MULTICAST, global), -ENOENT);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, false), 0);
    CHECK_EQ(card_device.mcast_count, 0);
    CHECK_EQ(card.uploads, 4U); // the first two adds and the two removals

    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN, false), 0); // for /proc/net/dev_mcast
}

constinit u32 destroyed;
constinit dst_family_ops test_family = {.destroy = [](dst&) { ++destroyed; }};

// Freeing an entry that is still held only puts it on a garbage list; it is destroyed when a later
// look finds nobody holding it.
void a_referenced_destination_waits_for_its_last_holder()
{
    s32 total = dst_total;
    dst* entry = dst_alloc(sizeof(dst), test_family);
    if (!CHECK(entry))
        return;
    entry->dev = &card_device;
    CHECK(entry->refcount == 0 && test_family.entries == 1);
    take_reference(*entry);
    dst_free(*entry);
    CHECK_EQ(entry->obsolete, dst_state::on_garbage_list);
    CHECK(entry->dev == &card_device);
    CHECK_EQ(dev_close(card_device), 0);
    // The entry moves to lo and discards its packets, so the closed device is no longer tied to
    // the holder.
    CHECK(entry->dev == &loopback_dev && entry->output == dst_blackhole);
    CHECK_EQ(dev_open(card_device), 0);
    sleep_ticks(GC_FIRST + 1);
    CHECK_EQ(destroyed, 0U);
    drop_reference(*entry);
    // The sleep before ended a tick after the first look, so this one ends a tick before the
    // second, and the 2 ticks below go past it.
    sleep_ticks(GC_SECOND - 2);
    CHECK_EQ(destroyed, 0U); // the next look is 6 s after the first
    sleep_ticks(2);
    CHECK_EQ(destroyed, 1U);
    CHECK(dst_total == total && test_family.entries == 0);
}

// Times of the probes in ticks, and how many waiting packets were reported as failed.
struct probe_log {
    u32 at[8];
    unsigned count;
    unsigned reported;
};

constinit probe_log probes = {};

// Soliciting only notes the time and sends nothing, so no answer comes unless a test plays the
// peer through neigh_update.
constinit const neighbour_ops test_neighbour_ops = {
    .solicit =
        [](neighbour&, skbuff*) {
            if (probes.count < std::size(probes.at))
                probes.at[probes.count++] = jiffies;
        },
    .error_report =
        [](neighbour&, skbuff& buffer) {
            ++probes.reported;
            kfree_skb(buffer);
        },
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

// Set up by the first neighbour test and used by the later ones, so that test has to run before
// them; it is cleared when the module goes.
constinit neigh_table test_table;

void an_unanswered_neighbour_fails_after_three_probes()
{
    test_table.family = AF_INET;
    // The key is stored behind the entry itself, so its four bytes are added to the size.
    test_table.entry_size = sizeof(neighbour) + sizeof(u32);
    test_table.key_len = sizeof(u32);
    // Runs for a new entry and gives it its operations and an output that resolves the address
    // before sending.
    test_table.constructor = [](neighbour& entry) {
        entry.ops = &test_neighbour_ops;
        entry.output = neigh_resolve_output;
        return 0;
    };
    // The tests below rest on these values: 3 waiting packets, probes 1 s apart and 5 s of delay
    // before a used stale entry is probed.
    test_table.parms = {.table = &test_table,
                        .base_reachable_time = 30 * HZ,
                        .retrans_time = NEIGH_RETRANS,
                        .gc_stale_time = 60 * HZ,
                        .delay_first_probe_time = 5 * HZ,
                        .unres_qlen = 3,
                        .ucast_solicit = 3,
                        .mcast_solicit = 3};
    test_table.gc_interval = 30 * HZ;
    test_table.gc_thresh3 = 1024;
    test_table.gc_thresh2 = 512;
    neigh_table_init(test_table);
    CHECK_EQ(neigh_sysctl_register(nullptr, test_table.parms, NEIGH_TEST_NUMBER, 1, "neigh_test"),
             0);

    u32 in_use = net_skbcount;
    constexpr u32 silent_key = 0x0501a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &silent_key, card_device);
    if (!CHECK(entry))
        return;
    u32 start = jiffies;
    for (int packet = 0; packet < 4; ++packet)
        if (skbuff* buffer = test_frame(card_device, ETH_P_IP))
            CHECK_EQ(__neigh_event_send(*entry, buffer), 1);
    // The fourth packet pushed out the oldest. That one is not reported, so error_report later
    // sees three.
    CHECK_EQ(skb_queue_len(entry->unres_queue), 3U);
    // Probes go out at 0, 1 and 2 s, and the entry fails at 3 s, when the last stays unanswered.
    sleep_ticks(4 * NEIGH_RETRANS);
    CHECK_EQ(probes.count, 3U);
    for (unsigned probe = 1; probe < probes.count; ++probe)
        CHECK_EQ(probes.at[probe] - probes.at[probe - 1], NEIGH_RETRANS);
    CHECK_EQ(probes.at[0], start);
    CHECK_EQ(entry->state, neighbour_state::failed);
    CHECK_EQ(probes.reported, 3U);

    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::reachable, false, true), 0);
    // Without the override argument a different address is refused and the known one stays; the
    // call after this passes true and replaces it.
    CHECK_EQ(neigh_update(*entry, OTHER_PEER, neighbour_state::stale, false, true), -1);
    CHECK(memcmp(entry->link_addr, PEER, ETH_ALEN) == 0);
    CHECK_EQ(neigh_update(*entry, OTHER_PEER, neighbour_state::stale, true, true), 0);
    CHECK(memcmp(entry->link_addr, OTHER_PEER, ETH_ALEN) == 0);

    // Gives back the reference that neigh_find_or_create returned; the entry itself stays in the
    // table.
    neigh_release(*entry);
    CHECK_EQ(net_skbcount, in_use);
}

// Used while stale, an entry waits before it probes; a confirmation in that time makes it
// reachable without one.
void a_stale_neighbour_confirmed_in_time_needs_no_probe()
{
    constexpr u32 key = 0x0601a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &key, card_device);
    if (!CHECK(entry))
        return;
    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::stale, true, true), 0);
    unsigned probes_before = probes.count;
    // 0 allows sending at once to the old address, and the entry starts its 5 s wait for a
    // confirmation.
    CHECK_EQ(__neigh_event_send(*entry, nullptr), 0);
    CHECK_EQ(entry->state, neighbour_state::delay);
    sleep_ticks(HZ);
    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::reachable, false, true), 0);
    // Together with the 1 s before, this goes past the end of the wait, when a probe would have
    // gone out.
    sleep_ticks(5 * HZ);
    CHECK_EQ(entry->state, neighbour_state::reachable);
    CHECK_EQ(probes.count, probes_before);
    neigh_release(*entry);
}

// A destination through a reachable neighbour caches its link header, which follows the
// neighbour's address when that changes.
void a_destination_caches_its_neighbours_header()
{
    constexpr u32 key = 0x0901a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &key, card_device);
    dst* destination = dst_alloc(sizeof(dst), test_family);
    if (!CHECK(entry && destination))
        return;
    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::reachable, true, true), 0);
    destination->dev = &card_device;
    destination->neighbour = entry; // takes over the reference
    // The test's own hold on the destination, given up just before it is destroyed.
    take_reference(*destination);

    skbuff* buffer = alloc_skb(ETH_HLEN + PAYLOAD, ALLOC_KERNEL);
    if (!CHECK(buffer))
        return;
    skb_reserve(*buffer, ETH_HLEN);
    memset(skb_put(*buffer, PAYLOAD), 'h', PAYLOAD);
    buffer->network_header = buffer->data;
    buffer->dev = &card_device;
    buffer->protocol = to_be16(ETH_P_IP);
    buffer->dst = destination;
    // The buffer's reference, given back when the card frees the buffer.
    take_reference(*destination);
    u32 taken = card.taken;
    CHECK_EQ(neigh_resolve_output(*buffer), 0);
    CHECK_EQ(card.taken, taken + 1);
    CHECK(memcmp(card.last_destination, PEER, ETH_ALEN) == 0);

    header_cache_entry* cache = destination->hh;
    if (CHECK(cache)) {
        // The header lies at the end of the cache area, so its start is counted back from there.
        const u8* header = cache->data + HEADER_CACHE_BYTES - ETH_HLEN;
        // The peer's address comes first and then the card's own, which set_up_card made
        // OTHER_PEER.
        CHECK(cache->header_len == ETH_HLEN && memcmp(header, PEER, ETH_ALEN) == 0 &&
              memcmp(header + ETH_ALEN, OTHER_PEER, ETH_ALEN) == 0);
        // One reference is the neighbour's and one the destination's.
        CHECK(cache->output == test_neighbour_ops.hh_output && cache->refcount == 2);
        CHECK_EQ(neigh_update(*entry, OTHER_PEER, neighbour_state::reachable, true, true), 0);
        // The cached bytes are rewritten in place, so the same pointer shows the new address.
        CHECK(memcmp(header, OTHER_PEER, ETH_ALEN) == 0);
    }
    u32 total = dst_total;
    drop_reference(*destination);
    // Destroyed directly, without waiting for garbage collection, which requires that nobody holds
    // it any more. This also gives back the neighbour.
    dst_destroy(*destination);
    CHECK_EQ(dst_total, total - 1);
}

// Packets sent before the answer wait, the oldest given up beyond `unres_qlen`; the answer
// sends the rest, the newest first.
void an_answer_releases_the_waiting_packets()
{
    constexpr u32 key = 0x0a01a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &key, card_device);
    dst* destination = dst_alloc(sizeof(dst), test_family);
    if (!CHECK(entry && destination))
        return;
    destination->dev = &card_device;
    destination->neighbour = entry;
    take_reference(*destination);

    u32 in_use = net_skbcount;
    card.mark_count = 0;
    // The whole payload is filled with the mark, so the byte that the card records tells which
    // packet went out.
    for (char mark : {'1', '2', '3', '4'}) {
        skbuff* buffer = alloc_skb(ETH_HLEN + PAYLOAD, ALLOC_KERNEL);
        if (!CHECK(buffer))
            return;
        skb_reserve(*buffer, ETH_HLEN);
        memset(skb_put(*buffer, PAYLOAD), mark, PAYLOAD);
        buffer->network_header = buffer->data;
        buffer->dev = &card_device;
        buffer->protocol = to_be16(ETH_P_IP);
        buffer->dst = destination;
        take_reference(*destination);
        // Waiting for an answer is no error to the sender, so the result is 0 although nothing has
        // left the card.
        CHECK_EQ(neigh_resolve_output(*buffer), 0);
    }
    CHECK_EQ(entry->state, neighbour_state::incomplete);
    CHECK_EQ(card.mark_count, 0U);
    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::reachable, false, true), 0);
    // Three may wait, so the fourth packet pushed out '1'.
    CHECK_EQ(std::string_view(card.marks, card.mark_count), "432");
    CHECK_EQ(net_skbcount, in_use);
    drop_reference(*destination);
    dst_destroy(*destination);
}

// A device that goes takes its entries with it; one still referenced lives on, dead, and
// discards what it is given.
void entries_die_with_their_device()
{
    char name[IFNAMSIZ] = "gone0";
    netdevice device = {.name = name};
    ether_setup(device);
    CHECK_EQ(register_netdevice(device), 0);
    constexpr u32 kept_key = 0x0b01a8c0, dropped_key = 0x0c01a8c0;
    neighbour* kept = neigh_find_or_create(test_table, &kept_key, device);
    neighbour* dropped = neigh_find_or_create(test_table, &dropped_key, device);
    if (!CHECK(kept && dropped))
        return;
    CHECK_EQ(neigh_update(*kept, PEER, neighbour_state::reachable, false, true), 0);
    // The test gives up its hold on this one, so nothing but the table keeps it; the other stays
    // held to show the difference.
    neigh_release(*dropped);
    s32 entries = test_table.entries;
    CHECK_EQ(neigh_ifdown(test_table, &device), 0);
    // Both leave the table, whether held or not.
    CHECK_EQ(test_table.entries, entries - 2);
    CHECK(!kept->table && kept->state == neighbour_state::noarp &&
          kept->output == neigh_discard_output);
    CHECK_EQ(neigh_find(test_table, &kept_key, device), nullptr);
    // Whoever still sends through the dead entry has the packet dropped and hears the device is
    // down.
    u32 in_use = net_skbcount;
    if (skbuff* buffer = test_frame(device, ETH_P_IP))
        CHECK_EQ(kept->output(*buffer), -ENETDOWN);
    CHECK_EQ(net_skbcount, in_use);
    // Must come before the function returns, as the device that the entry was made for is on the
    // stack.
    neigh_release(*kept);
    CHECK_EQ(unregister_netdevice(device), 0);
}

// A copy that can be changed, as the shared operations are const; only this test adds a
// destructor.
neighbour_ops counted_ops;
constinit unsigned neighbours_freed;
constinit bool dead_when_freed;

// An entry that only its pending timer holds goes with its device, and only once it is dead.
void an_entry_held_by_its_timer_goes_with_its_device()
{
    char name[IFNAMSIZ] = "gone1";
    netdevice device = {.name = name};
    ether_setup(device);
    CHECK_EQ(register_netdevice(device), 0);
    counted_ops = test_neighbour_ops;
    counted_ops.destructor = [](neighbour& entry) {
        ++neighbours_freed;
        // Noted while the entry still exists, because it cannot be looked at afterwards.
        dead_when_freed = entry.output == neigh_discard_output;
    };
    constexpr u32 key = 0x0d01a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &key, device);
    if (CHECK(entry)) {
        // Replaces what the table's constructor set, before anything can free the entry.
        entry->ops = &counted_ops;
        u32 in_use = net_skbcount;
        if (skbuff* buffer = test_frame(device, ETH_P_IP))
            CHECK_EQ(__neigh_event_send(*entry, buffer), 1);
        CHECK_EQ(entry->refcount, 2); // ours and the timer's
        // Leaves the timer as the only holder, so stopping it during neigh_ifdown gives up the
        // last reference.
        neigh_release(*entry);
        CHECK_EQ(neigh_ifdown(test_table, &device), 0);
        CHECK_EQ(neighbours_freed, 1U);
        CHECK(dead_when_freed);
        // The packet that waited for the address was freed together with the entry.
        CHECK_EQ(net_skbcount, in_use);
    }
    CHECK_EQ(unregister_netdevice(device), 0);
}

constinit u32 proxy_answers = 0;
constinit u32 last_answer = 0;

// A proxied request is answered within `proxy_delay`; the queue takes one more than `proxy_qlen`.
void proxied_requests_wait_a_random_delay()
{
    constexpr u32 key = 0x0801a8c0;
    constexpr s32 proxy_delay = 80;
    constexpr s32 proxy_qlen = 64;
    // Takes the place of a protocol's answer; the buffer belongs to it, so it is freed here.
    test_table.proxy_redo = [](skbuff& buffer) {
        ++proxy_answers;
        last_answer = jiffies;
        kfree_skb(buffer);
    };
    // The last argument says whether to create a missing entry, so this only looks and finds none.
    CHECK_EQ(pneigh_lookup(test_table, &key, &card_device, false), nullptr);
    proxy_neigh_entry* entry = pneigh_lookup(test_table, &key, &card_device, true);
    CHECK(entry && pneigh_lookup(test_table, &key, &card_device, false) == entry);

    neigh_parms& parms = test_table.parms;
    parms.proxy_delay = proxy_delay;
    parms.proxy_qlen = proxy_qlen;
    u32 in_use = net_skbcount;
    u32 start = jiffies;
    // 66 requests, of which 65 are taken and the last is dropped.
    for (s32 count = 0; count < proxy_qlen + 2; ++count)
        if (skbuff* buffer = alloc_skb(0, ALLOC_KERNEL))
            pneigh_enqueue(test_table, parms, *buffer);
    CHECK_EQ(skb_queue_len(test_table.proxy_queue), static_cast<u32>(proxy_qlen + 1));
    // One tick past the longest delay, so that every queued request has been answered.
    sleep_ticks(proxy_delay + 1);
    CHECK_EQ(proxy_answers, static_cast<u32>(proxy_qlen + 1));
    // The unsigned difference stays right even if the tick count wraps in between.
    CHECK(last_answer - start < static_cast<u32>(proxy_delay), "%u ticks", last_answer - start);
    CHECK_EQ(net_skbcount, in_use);

    // The device is part of the match, so an entry made for the card is not found without one.
    CHECK_EQ(pneigh_remove(test_table, &key, nullptr), -ENOENT);
    CHECK_EQ(pneigh_remove(test_table, &key, &card_device), 0);
}

// Zeros from the administrator neither hang the timers nor drop from an empty queue.
void zero_parameters_are_taken_as_one()
{
    // A copy of the whole set, its links included, so no device set may be added or released
    // before it is put back.
    neigh_parms saved = test_table.parms;
    s32 saved_interval = std::exchange(test_table.gc_interval, 0);
    test_table.parms.unres_qlen = 0;
    test_table.parms.retrans_time = 0;
    test_table.parms.base_reachable_time = 0;
    // A base of 0 must not end in a division by zero when the random part is drawn.
    CHECK(neigh_rand_reach_time(0) >= 0);

    constexpr u32 key = 0x0701a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &key, card_device);
    if (CHECK(entry)) {
        for (int packet = 0; packet < 2; ++packet)
            if (skbuff* buffer = test_frame(card_device, ETH_P_IP))
                CHECK_EQ(__neigh_event_send(*entry, buffer), 1);
        // A length of 0 counts as 1, so the second packet replaces the first.
        CHECK_EQ(skb_queue_len(entry->unres_queue), 1U);
        // With the interval taken as one tick, three probes and the failure fit easily in ten.
        sleep_ticks(10);
        CHECK_EQ(entry->state, neighbour_state::failed);
        neigh_release(*entry);
    }
    test_table.parms = saved;
    test_table.gc_interval = saved_interval;
}

constinit neigh_table quiet_table;

// The reachable time drawn at start-up holds until its first redraw, 20 of them later; the
// collections before then leave it be.
void the_first_collections_keep_the_reachable_time()
{
    constexpr s32 base = 2 * HZ;
    constexpr s32 interval = HZ / 2;
    quiet_table.family = AF_INET;
    quiet_table.entry_size = sizeof(neighbour) + sizeof(u32);
    quiet_table.key_len = sizeof(u32);
    quiet_table.parms = {.table = &quiet_table, .base_reachable_time = base};
    quiet_table.gc_interval = interval;
    neigh_table_init(quiet_table);
    s32 drawn = quiet_table.parms.reachable_time;
    // The draw lies between half the base and one and a half times it: from 1 s to just under 3 s.
    CHECK_RANGE(drawn, base / 2, base / 2 + base - 1);
    // Less than 5.5 s even for the longest draw, well before the redraw after 20 intervals, which
    // is 10 s.
    sleep_ticks(interval + drawn + 4 * interval); // several collections
    CHECK_EQ(quiet_table.parms.reachable_time, drawn);
    // Cleared here because cleanup_module clears only test_table.
    neigh_table_clear(quiet_table);
}

// A device's set starts as a copy of the table's; releasing it leaves the table's directory be.
void a_device_parameter_set_is_its_own()
{
    neigh_parms* parms = neigh_parms_alloc(card_device, test_table);
    if (!CHECK(parms))
        return;
    // The new set is linked directly behind the table's own.
    CHECK(parms->table == &test_table && parms->next == nullptr && test_table.parms.next == parms);
    // The one thing not taken over: a copied directory pointer would let the release remove the
    // table's directory.
    CHECK(parms->sysctl_dir == nullptr);
    neigh_parms_release(test_table, *parms);
    CHECK(test_table.parms.next == nullptr && test_table.parms.sysctl_dir != nullptr);
}

} // namespace

// The order matters: lo is brought up first, the card is set up before the tests that use it, and
// the first neighbour test builds test_table for the rest.
int init_module()
{
    lo_answers_interface_requests();
    promiscuity_is_counted();
    lo_brings_back_what_it_sends();
    the_backlog_drops_until_it_has_drained();
    set_up_card();
    frames_are_classified_by_their_destination_and_type();
    a_copied_frame_is_summed_over_its_datagram();
    ethernet_limits_hold();
    a_device_that_sends_into_itself_drops_the_packet();
    lo_clones_a_shared_buffer();
    the_queue_holds_what_a_busy_card_cannot_take();
    names_and_registration();
    multicast_lists_count_their_users();
    a_referenced_destination_waits_for_its_last_holder();
    an_unanswered_neighbour_fails_after_three_probes();
    a_stale_neighbour_confirmed_in_time_needs_no_probe();
    a_destination_caches_its_neighbours_header();
    an_answer_releases_the_waiting_packets();
    entries_die_with_their_device();
    an_entry_held_by_its_timer_goes_with_its_device();
    proxied_requests_wait_a_random_delay();
    zero_parameters_are_taken_as_one();
    a_device_parameter_set_is_its_own();
    the_first_collections_keep_the_reachable_time();
    return 0;
}

void cleanup_module()
{
    // The table goes first, since its entries still refer to the card.
    neigh_table_clear(test_table);
    unregister_netdevice(card_device);
}
