// The network device layer as kernel code sees it: interface requests on lo, delivery through the
// loopback device and the receive backlog, queue disciplines on a device whose transmitter can be
// kept busy, multicast lists, and the destination and neighbour caches.

#include "abi/socket.h"
#include "core/bottom_half.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/dst.h"
#include "network/ethernet.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/qdisc.h"
#include "network/skb_routines.h"
#include "support/check.h"

#include <utility>

namespace {

// Requests by their numbers.
constexpr unsigned GET_NAME = 0x8910, GET_LIST = 0x8912, GET_FLAGS = 0x8913, SET_FLAGS = 0x8914,
                   SET_METRIC = 0x891e, GET_MTU = 0x8921, SET_MTU = 0x8922, SET_NAME = 0x8923,
                   GET_LINK_ADDRESS = 0x8927, ADD_MULTICAST = 0x8931, DELETE_MULTICAST = 0x8932,
                   GET_INDEX = 0x8933, GET_MAP = 0x8970, PRIVATE = 0x89f0;

constexpr u16 TEST_TYPE = 0x88b5; // set aside for experiments
constexpr u32 PAYLOAD = 100;
constexpr u32 LOOPBACK_MTU = 3924;
constexpr int BACKLOG = 300;
constexpr u32 QUEUE_LENGTH = 100;
constexpr u32 HIGH_PRIORITY = 6;
constexpr u32 GC_FIRST = 1 * HZ;
constexpr u32 GC_SECOND = 6 * HZ;
constexpr u32 NEIGH_RETRANS = 1 * HZ;
constexpr u8 PEER[ETH_ALEN] = {2, 0, 0, 0, 0, 9};
constexpr u8 OTHER_PEER[ETH_ALEN] = {2, 0, 0, 0, 0, 10};

int request(unsigned number, ifreq& argument)
{
    kernel_segment_guard kernel;
    return dev_ioctl(number, user_ptr<void>{address_of(&argument)});
}

ifreq named(const char* name)
{
    ifreq argument = {};
    strncpy(argument.name, name, IFNAMSIZ);
    return argument;
}

// The value that the request puts in the union, or its error.
int asked(unsigned number, const char* name)
{
    ifreq argument = named(name);
    int result = request(number, argument);
    return result ? result : argument.value;
}

void lo_answers_interface_requests()
{
    CHECK_EQ(asked(GET_INDEX, "lo"), 1);
    CHECK_EQ(asked(GET_MTU, "lo"), static_cast<int>(LOOPBACK_MTU));
    CHECK_EQ(asked(GET_FLAGS, "lo") & 0xffff, IFF_LOOPBACK);
    CHECK_EQ(asked(GET_INDEX, "eth0"), -ENODEV);

    ifreq alias = named("lo:1");
    CHECK_EQ(request(GET_LINK_ADDRESS, alias), 0);
    CHECK(strcmp(alias.name, "lo:1") == 0 && alias.address.family == ARPHRD_LOOPBACK);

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
    CHECK_EQ(asked(GET_FLAGS, "lo") & 0xffff, IFF_UP | IFF_LOOPBACK | IFF_RUNNING);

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
    CHECK_EQ(request(SET_NAME, rename), -EBUSY);

    ifreq multicast = named("lo");
    CHECK_EQ(request(ADD_MULTICAST, multicast), -EINVAL);

    ifconf sizes = {.length = 0, .buffer = 0};
    {
        kernel_segment_guard kernel;
        CHECK_EQ(dev_ioctl(GET_LIST, user_ptr<void>{address_of(&sizes)}), 0);
    }
    CHECK_EQ(sizes.length, 0); // no family has registered its part yet

    capability_set saved = std::exchange(current->cap_effective, capability_set{});
    ifreq unprivileged = named("lo");
    CHECK_EQ(request(SET_MTU, unprivileged), -EPERM);
    CHECK_EQ(request(PRIVATE, unprivileged), -EOPNOTSUPP);
    current->cap_effective = saved;
}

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
    CHECK_EQ(asked(GET_FLAGS, "lo") & IFF_PROMISC, 0);
    dev_set_promiscuity(lo, -1);
    CHECK(!(lo.flags & IFF_PROMISC) && lo.promisc_count == 0);
}

struct seen_packet {
    char who;
    u8 pkt_class;
    bool own; // the buffer that was sent, not a clone
};

constinit seen_packet seen[8] = {};
constinit unsigned seen_count;
constinit skbuff* sent_buffer;

int note_packet(skbuff& buffer, netdevice&, pack_handler& handler)
{
    if (seen_count < std::size(seen))
        seen[seen_count++] = {static_cast<char>(reinterpret_cast<address_t>(handler.data)),
                              buffer.pkt_class, &buffer == sent_buffer};
    kfree_skb(buffer);
    return 0;
}

pack_handler handler_for(u16 type, char who)
{
    return {.type = to_be16(type),
            .func = note_packet,
            .data = reinterpret_cast<void*>(static_cast<address_t>(who))};
}

skbuff* test_frame(netdevice& device, u16 type, u32 priority = 0)
{
    skbuff* buffer = alloc_skb(ETH_HLEN + PAYLOAD + 16, ALLOC_KERNEL);
    if (!buffer)
        return nullptr;
    skb_reserve(*buffer, 16);
    memset(skb_put(*buffer, PAYLOAD), 'p', PAYLOAD);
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

    net_device_stats before = *loopback_dev.get_stats(loopback_dev);
    u32 in_use = net_skbcount;
    skbuff* buffer = test_frame(loopback_dev, TEST_TYPE);
    if (!CHECK(buffer))
        return;
    sent_buffer = buffer;
    seen_count = 0;
    dev_queue_xmit(*buffer);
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
    dev_remove_pack(tap);
    CHECK_EQ(net_skbcount, in_use);
}

void the_backlog_drops_until_it_has_drained()
{
    u32 in_use = net_skbcount;
    u32 dropped = netdev_rx_dropped;
    {
        bottom_half_guard held;
        for (int count = 0; count < BACKLOG + 3; ++count) {
            skbuff* buffer = alloc_skb(0, ALLOC_ATOMIC);
            if (!buffer)
                break;
            buffer->dev = &loopback_dev;
            buffer->mac.raw = buffer->data;
            netif_rx(*buffer);
        }
    }
    CHECK_EQ(netdev_rx_dropped - dropped, 2U);
    sleep_ticks(2);
    CHECK_EQ(net_skbcount, in_use);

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
    u32 calls;
    u32 taken;
    u32 first_priority;
    u32 uploads;
};

constinit test_card card = {};
char card_name[IFNAMSIZ] = "qd0";
constinit netdevice card_device = {.name = card_name};

int card_transmit(skbuff& buffer, netdevice& device)
{
    ++card.calls;
    if (device.tx_busy)
        return 1;
    if (card.taken++ == 0)
        card.first_priority = buffer.priority;
    kfree_skb(buffer);
    return 0;
}

void card_upload(netdevice&)
{
    ++card.uploads;
}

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
    qdisc& discipline = *card_device.qdisc;
    CHECK(&discipline != &noop_qdisc && discipline.enqueue);

    card_device.tx_busy = 1;
    for (u32 count = 0; count < QUEUE_LENGTH + 2; ++count)
        if (skbuff* buffer = test_frame(card_device, TEST_TYPE))
            dev_queue_xmit(*buffer);
    CHECK_EQ(discipline.stats.drops, 1U);
    CHECK_EQ(discipline.queue.qlen, static_cast<s32>(QUEUE_LENGTH + 1));
    if (skbuff* urgent = test_frame(card_device, TEST_TYPE, HIGH_PRIORITY))
        dev_queue_xmit(*urgent);
    CHECK_EQ(discipline.queue.qlen, static_cast<s32>(QUEUE_LENGTH + 2));

    card_device.tx_busy = 0;
    bh_raise(bottom_half::network);
    sleep_ticks(2);
    CHECK_EQ(card.taken, QUEUE_LENGTH + 2);
    CHECK_EQ(card.first_priority, HIGH_PRIORITY);
    CHECK_EQ(net_skbcount, in_use);

    // The watchdog tries a card that stays busy, within a period after the first.
    card_device.tx_busy = 1;
    if (skbuff* buffer = test_frame(card_device, TEST_TYPE))
        dev_queue_xmit(*buffer);
    u32 calls = card.calls;
    sleep_ticks(10 * HZ + 2);
    CHECK(card.calls > calls);
    CHECK_EQ(dev_close(card_device), 0);
    CHECK_EQ(discipline.queue.qlen, 0);
    CHECK_EQ(net_skbcount, in_use);
    card_device.tx_busy = 0;
    CHECK_EQ(dev_open(card_device), 0);
    CHECK_EQ(card_device.qdisc, &discipline);
}

void names_and_registration()
{
    netdevice twin = {.name = card_name};
    CHECK_EQ(register_netdevice(twin), -EEXIST);
    int error = 0;
    netdevice* named = dev_alloc("qd%d", error);
    if (CHECK(named)) {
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
    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN, false), 0);
    CHECK(card_device.mcast_count == 1 && card_device.mcast_list->users == 2);
    CHECK_EQ(dev_mc_add(card_device, group, ETH_ALEN - 1, false), 0);
    CHECK_EQ(card_device.mcast_count, 2);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN - 1, false), 0);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, true), -ENOENT);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, false), 0);
    CHECK_EQ(card_device.mcast_count, 1);

    ifreq global = named("qd0");
    memcpy(global.address.data, group, ETH_ALEN);
    CHECK_EQ(request(ADD_MULTICAST, global), 0);
    CHECK_EQ(request(ADD_MULTICAST, global), 0);
    CHECK_EQ(card_device.mcast_list->users, 2);
    CHECK_EQ(request(DELETE_MULTICAST, global), 0);
    CHECK_EQ(request(DELETE_MULTICAST, global), -ENOENT);
    CHECK_EQ(dev_mc_delete(card_device, group, ETH_ALEN, false), 0);
    CHECK_EQ(card_device.mcast_count, 0);
    CHECK_EQ(card.uploads, 4U); // the first two adds and the two removals
}

constinit u32 destroyed;
constinit dst_family_ops test_family = {.destroy = [](dst&) { ++destroyed; }};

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
    sleep_ticks(GC_FIRST + 1);
    CHECK_EQ(destroyed, 0U);
    drop_reference(*entry);
    sleep_ticks(GC_SECOND - 2);
    CHECK_EQ(destroyed, 0U); // the next look is 6 s after the first
    sleep_ticks(2);
    CHECK_EQ(destroyed, 1U);
    CHECK(dst_total == total && test_family.entries == 0);
}

struct probe_log {
    u32 at[8];
    unsigned count;
    unsigned reported;
};

constinit probe_log probes = {};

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

constinit neigh_table test_table;

void an_unanswered_neighbour_fails_after_three_probes()
{
    test_table.family = AF_INET;
    test_table.entry_size = sizeof(neighbour) + sizeof(u32);
    test_table.key_len = sizeof(u32);
    test_table.constructor = [](neighbour& entry) {
        entry.ops = &test_neighbour_ops;
        entry.output = neigh_resolve_output;
        return 0;
    };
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

    u32 in_use = net_skbcount;
    constexpr u32 silent_key = 0x0501a8c0;
    neighbour* entry = neigh_find_or_create(test_table, &silent_key, card_device);
    if (!CHECK(entry))
        return;
    u32 start = jiffies;
    for (int packet = 0; packet < 4; ++packet)
        if (skbuff* buffer = test_frame(card_device, ETH_P_IP))
            CHECK_EQ(__neigh_event_send(*entry, buffer), 1);
    CHECK_EQ(skb_queue_len(entry->unres_queue), 3U);
    sleep_ticks(4 * NEIGH_RETRANS);
    CHECK_EQ(probes.count, 3U);
    for (unsigned probe = 1; probe < probes.count; ++probe)
        CHECK_EQ(probes.at[probe] - probes.at[probe - 1], NEIGH_RETRANS);
    CHECK_EQ(probes.at[0], start);
    CHECK_EQ(entry->state, neighbour_state::failed);
    CHECK_EQ(probes.reported, 3U);

    CHECK_EQ(neigh_update(*entry, PEER, neighbour_state::reachable, false, true), 0);
    CHECK_EQ(neigh_update(*entry, OTHER_PEER, neighbour_state::stale, false, true), -1);
    CHECK(memcmp(entry->link_addr, PEER, ETH_ALEN) == 0);
    CHECK_EQ(neigh_update(*entry, OTHER_PEER, neighbour_state::stale, true, true), 0);
    CHECK(memcmp(entry->link_addr, OTHER_PEER, ETH_ALEN) == 0);

    neigh_release(*entry);
    neigh_table_clear(test_table);
    CHECK_EQ(net_skbcount, in_use);
}

} // namespace

int init_module()
{
    lo_answers_interface_requests();
    promiscuity_is_counted();
    lo_brings_back_what_it_sends();
    the_backlog_drops_until_it_has_drained();
    set_up_card();
    the_queue_holds_what_a_busy_card_cannot_take();
    names_and_registration();
    multicast_lists_count_their_users();
    a_referenced_destination_waits_for_its_last_holder();
    an_unanswered_neighbour_fails_after_three_probes();
    return 0;
}

void cleanup_module()
{
    unregister_netdevice(card_device);
}
