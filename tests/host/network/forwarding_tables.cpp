// The forwarding tables' zones and attributes: longest-prefix lookups, zombies, shared records,
// the ordering of equal keys and the errors of insert and delete.
// @source kernel/network/ipv4/fib_zones.cpp
// @source kernel/network/ipv4/fib_attributes.cpp
// @source kernel/network/ipv4/fib_lookup.cpp

#include "abi/errno.h"
#include "kernel/network/ipv4/fib_internal.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>

int local_bh_count;
int flushes_asked;

// The memory comes zeroed, and the allocation flags play no part here.
void* kmalloc(size_t size, unsigned)
{
    return calloc(1, size);
}

void kfree(const void* object)
{
    free(const_cast<void*>(object));
}

int printk(const char*, ...)
{
    return 0;
}

// Counts the requests for a flush and ignores the delay, so a test can tell how often the tables
// asked for one.
void route_cache_schedule_flush(int)
{
    ++flushes_asked;
}

// Every next hop resolves to the one device, as a directly attached one would.
char the_device;
// Only the address matters, as the identity of a device. There is no netdevice behind it, so
// nothing may read through this pointer.
netdevice* const DEVICE = reinterpret_cast<netdevice*>(&the_device);

// Never refuses, so the errors seen in the tests come from the tables themselves. A next hop with
// a gateway gets link scope and one without gets host scope.
int fib_check_next_hop(const route_request&, fib_next_hop& next_hop)
{
    next_hop.device = DEVICE;
    next_hop.scope = next_hop.gateway ? route_scope::link : route_scope::host;
    return 0;
}

// The ARP table as the default routes see it: the state of each gateway that has an entry.
// (The states' bits as the neighbour table keeps them.)
constexpr u8 NO_ENTRY = 0, REACHABLE = 0x02, FAILED = 0x20, PERMANENT = 0x80;
// The key is the address as stored, in network byte order, so entries have to be made with raw()
// as well.
std::map<u32, u8> gateways;

u8 fib_gateway_state(be32 gateway, netdevice&)
{
    auto found = gateways.find(gateway.raw());
    return found == gateways.end() ? NO_ENTRY : found->second;
}

int fib_zone_get_info(forwarding_table&, char*, int, int)
{
    return 0;
}

namespace {

constexpr u32 LOOPBACK_INDEX = 1;
constexpr int HOST_UNREACHABLE = -148;
constexpr int NETWORK_UNREACHABLE = -128;
constexpr u32 METRIC = 5;

// The first octet is widened before the shift, because 192 << 24 would not fit in an int. The
// others stay within its range.
be32 address(u8 a, u8 b, u8 c, u8 d)
{
    return to_be32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d);
}

struct tables : ::testing::Test {
    void SetUp() override
    {
        // New tables take the place of the previous test's, so entries and zones start out empty.
        fib_local_table = fib_table_create(fib_table_id::local);
        fib_main_table = fib_table_create(fib_table_id::main);
        flushes_asked = 0;
    }

    // Leaves no attributes behind for the next test to share.
    void TearDown() override
    {
        // Marking has to come first, because the purge removes dead entries and leaves live ones
        // in place.
        fib_mark_dead(be32{}, DEVICE, true);
        fib_purge_tables();
    }

    // A unicast route of the main table, with what the request may vary.
    struct route {
        be32 destination;
        u8 length;
        // By default a route may be created, with neither exclusive nor replace asked for. Tests
        // of those flags pass their own.
        u16 flags = route_request_flag::request | route_request_flag::create;
        std::optional<be32> gateway = {};
        std::optional<u32> priority = {};
        route_type type = route_type::unicast;
        route_scope scope = route_scope::link;
    };

    // The request holds pointers to members of the fixture, so it is good only until the next
    // call, which overwrites them. The members exist because a request names its optional parts by
    // address.
    route_request request_for(const route& r)
    {
        // Assigning the whole request also resets the gateway and priority pointers, so those of
        // an earlier route do not carry over.
        request = {.kind = route_request_kind::new_route,
                   .request_flags = r.flags,
                   .destination_length = r.length,
                   .protocol = route_protocol::boot,
                   .scope = r.scope,
                   .type = r.type};
        destination = r.destination;
        request.destination = &destination;
        if (r.gateway) {
            gateway = *r.gateway;
            request.gateway = &gateway;
        }
        if (r.priority) {
            priority = *r.priority;
            request.priority = &priority;
        }
        // Every request names an interface. A reject route may not, so a test that wants one has
        // to clear this pointer afterwards.
        request.output_index = &output_index;
        return request;
    }

    int add(const route& r) { return fib_main_table->insert(*fib_main_table, request_for(r)); }

    int remove(const route& r)
    {
        route_request asked = request_for(r);
        // Protocol 0 and scope nowhere do not restrict the deletion: a route added with protocol
        // boot and link scope is still found by its key, type and next hop.
        asked.kind = route_request_kind::delete_route;
        asked.request_flags = 0;
        asked.protocol = 0;
        asked.scope = route_scope::nowhere;
        return fib_main_table->remove(*fib_main_table, asked);
    }

    std::optional<forwarding_result> look_up(be32 wanted)
    {
        forwarding_result result;
        route_key key = {.destination = wanted};
        // A nonzero return is an error, and which one is lost here. Tests that need the code call
        // the lookup themselves.
        if (forwarding_lookup(key, result))
            return {};
        return result;
    }

    route_request request;
    be32 destination, gateway;
    u32 priority = 0;
    s32 output_index = LOOPBACK_INDEX;
};

TEST_F(tables, the_longest_prefix_wins_and_others_fall_back)
{
    ASSERT_EQ(add({address(10, 0, 0, 0), 8}), 0);
    ASSERT_EQ(add({address(10, 1, 0, 0), 16}), 0);
    auto inside = look_up(address(10, 1, 2, 3));
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->prefix_length, 16);
    auto outside = look_up(address(10, 2, 0, 1));
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->prefix_length, 8);
    EXPECT_FALSE(look_up(address(11, 0, 0, 1)));
    // One flush for each insert. The lookups in between ask for none.
    EXPECT_EQ(flushes_asked, 2);
}

TEST_F(tables, requests_that_cannot_be_met_are_refused)
{
    // The last octet lies outside a 24-bit prefix, and a destination may have no bits set there.
    // The next request fails because an address has only 32 bits.
    EXPECT_EQ(add({address(10, 0, 0, 1), 24}), -EINVAL);
    EXPECT_EQ(add({address(10, 0, 0, 0), 33}), -EINVAL);
    // Without the create flag a missing route is an error of its own, different from a malformed
    // request.
    EXPECT_EQ(add({.destination = address(10, 0, 0, 0),
                   .length = 8,
                   .flags = route_request_flag::request}),
              -ENOENT);
    EXPECT_EQ(
        add({.destination = address(10, 0, 0, 0), .length = 8, .scope = route_scope::nowhere}),
        -EINVAL);
    EXPECT_EQ(add({.destination = address(10, 0, 0, 0),
                   .length = 8,
                   .type = route_type::local,
                   .scope = route_scope::universe}),
              -EINVAL);
    ASSERT_EQ(add({address(10, 0, 0, 0), 8}), 0);
    EXPECT_EQ(add({address(10, 0, 0, 0), 8}), -EEXIST);
    // With the exclusive flag the key alone decides: another gateway does not make the route
    // acceptable.
    EXPECT_EQ(add({address(10, 0, 0, 0), 8,
                   route_request_flag::request | route_request_flag::create |
                       route_request_flag::exclusive,
                   address(10, 0, 0, 9)}),
              -EEXIST);
    EXPECT_EQ(remove({address(10, 0, 0, 0), 16}), -ESRCH);
    EXPECT_EQ(remove({address(10, 1, 0, 0), 8}), -EINVAL);
}

TEST_F(tables, deleting_the_only_route_of_a_key_leaves_a_zombie_that_comes_back)
{
    ASSERT_EQ(add({address(10, 1, 0, 0), 16}), 0);
    ASSERT_TRUE(look_up(address(10, 1, 0, 5)));
    ASSERT_EQ(remove({address(10, 1, 0, 0), 16}), 0);
    // The entry stays in its chain marked dead. Lookups pass over it, and a second deletion does
    // not find it.
    EXPECT_EQ(fib_zombie_count, 1);
    EXPECT_FALSE(look_up(address(10, 1, 0, 5)));
    EXPECT_EQ(remove({address(10, 1, 0, 0), 16}), -ESRCH);

    ASSERT_EQ(add({address(10, 1, 0, 0), 16}), 0);
    EXPECT_TRUE(look_up(address(10, 1, 0, 5)));
    // The new route took over the dead entry. Had it been added beside it, the zone would count
    // two.
    EXPECT_EQ(fib_main_table->zones[16]->entries, 1);
    fib_purge_tables();
    EXPECT_EQ(fib_zombie_count, 0);
}

TEST_F(tables, the_zombie_past_the_limit_purges_both_tables)
{
    // The loop deletes one route more than the limit, and that last deletion sets off the purge.
    // Each round needs a key of its own, since adding the same one again would revive its zombie
    // and the count would never grow.
    for (int i = 0; i <= FIB_ZOMBIES_BEFORE_PURGE; ++i) {
        ASSERT_EQ(add({address(10, static_cast<u8>(i), 0, 0), 16}), 0);
        ASSERT_EQ(remove({address(10, static_cast<u8>(i), 0, 0), 16}), 0);
    }
    EXPECT_EQ(fib_zombie_count, 0);
    EXPECT_EQ(fib_main_table->zones[16]->entries, 0);
}

TEST_F(tables, equal_attributes_share_one_record_until_the_last_goes)
{
    ASSERT_EQ(add({address(10, 0, 0, 0), 8}), 0);
    auto one = look_up(address(10, 0, 0, 1));
    ASSERT_TRUE(one);
    // Only the growth from here on is compared, so the test does not depend on how many references
    // a single route accounts for.
    s32 users = one->attributes->refcount;
    ASSERT_EQ(add({address(172, 16, 0, 0), 12}), 0);
    auto other = look_up(address(172, 16, 0, 1));
    ASSERT_TRUE(other);
    EXPECT_EQ(one->attributes, other->attributes);
    // The prefix is not part of the shared record, so two destinations can use the same one. The
    // second route adds one reference and the lookups add none.
    EXPECT_EQ(one->attributes->refcount, users + 1);
    ASSERT_EQ(remove({address(172, 16, 0, 0), 12}), 0);
    // The count is read after the purge, once the deleted route's entry is gone from the table.
    fib_purge_tables();
    EXPECT_EQ(one->attributes->refcount, users);

    ASSERT_EQ(add({.destination = address(192, 168, 0, 0), .length = 16, .priority = METRIC}), 0);
    // The priority is part of the record, so a route that differs in it gets another one.
    EXPECT_NE(look_up(address(192, 168, 0, 1))->attributes, one->attributes);
}

TEST_F(tables, equal_keys_are_kept_by_priority_and_deleted_by_next_hop)
{
    ASSERT_EQ(add({.destination = address(10, 0, 0, 0),
                   .length = 8,
                   .gateway = address(1, 1, 1, 1),
                   .priority = METRIC}),
              0);
    ASSERT_EQ(
        add({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(2, 2, 2, 2)}), 0);
    // A route without a priority counts as 0 and goes before the one with 5, although it was added
    // later.
    EXPECT_EQ(look_up(address(10, 0, 0, 1))->attributes->next_hop.gateway, address(2, 2, 2, 2));

    // A second route of the same priority but another gateway stays beside the first.
    ASSERT_EQ(
        add({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(3, 3, 3, 3)}), 0);
    EXPECT_EQ(fib_main_table->zones[8]->entries, 3);
    EXPECT_EQ(look_up(address(10, 0, 0, 1))->attributes->next_hop.gateway, address(3, 3, 3, 3));

    // The key exists, but a gateway given in the request has to match as well.
    EXPECT_EQ(
        remove({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(9, 9, 9, 9)}),
        -ESRCH);
    ASSERT_EQ(
        remove({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(3, 3, 3, 3)}),
        0);
    ASSERT_EQ(
        remove({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(2, 2, 2, 2)}),
        0);
    EXPECT_EQ(look_up(address(10, 0, 0, 1))->attributes->next_hop.gateway, address(1, 1, 1, 1));
    // The key kept a live route through both deletions, so the removed entries were freed at once.
    // Only a key's last route leaves a zombie.
    EXPECT_EQ(fib_zombie_count, 0);
}

TEST_F(tables, a_replace_takes_the_place_of_the_route_of_equal_priority)
{
    ASSERT_EQ(
        add({.destination = address(10, 0, 0, 0), .length = 8, .gateway = address(1, 1, 1, 1)}), 0);
    // The create flag is missing on purpose: a replace needs none when there is a route to
    // replace.
    ASSERT_EQ(add({address(10, 0, 0, 0), 8,
                   route_request_flag::request | route_request_flag::replace, address(2, 2, 2, 2)}),
              0);
    EXPECT_EQ(fib_main_table->zones[8]->entries, 1);
    EXPECT_EQ(look_up(address(10, 0, 0, 1))->attributes->next_hop.gateway, address(2, 2, 2, 2));
}

TEST_F(tables, reject_routes_answer_their_error_and_dead_ones_nothing)
{
    ASSERT_EQ(add({.destination = address(10, 0, 0, 0),
                   .length = 8,
                   .type = route_type::unreachable,
                   .scope = route_scope::host}),
              -EINVAL); // a reject route names no interface
    // A typed null pointer, assigned to the copy of the request to take its interface away.
    s32* no_index = nullptr;
    route_request reject = request_for({.destination = address(10, 0, 0, 0),
                                        .length = 8,
                                        .type = route_type::unreachable,
                                        .scope = route_scope::host});
    reject.output_index = no_index;
    ASSERT_EQ(fib_main_table->insert(*fib_main_table, reject), 0);
    forwarding_result result;
    route_key key = {.destination = address(10, 0, 0, 1)};
    // The table answers with the error of the route's type, while the general lookup reports its
    // own error for any address it could not resolve.
    EXPECT_EQ(fib_main_table->lookup(*fib_main_table, key, result), HOST_UNREACHABLE);
    EXPECT_EQ(forwarding_lookup(key, result), NETWORK_UNREACHABLE);

    ASSERT_EQ(add({address(11, 0, 0, 0), 8}), 0);
    // The routes are found by their device. The reject route has none and so stays alive.
    EXPECT_GE(fib_mark_dead(be32{}, DEVICE, false), 1);
    EXPECT_FALSE(look_up(address(11, 0, 0, 1)));
    fib_purge_tables();
    // Both routes are in the zone of 8-bit prefixes. The purge freed the dead one, and the reject
    // route is the one left.
    EXPECT_EQ(fib_main_table->zones[8]->entries, 1);
}

TEST_F(tables, address_types_come_from_the_local_table)
{
    // The returned copy is not needed: the call also fills the fixture's own request, which is
    // inserted next.
    request_for({.destination = address(127, 0, 0, 1),
                 .length = 32,
                 .type = route_type::local,
                 .scope = route_scope::host});
    ASSERT_EQ(fib_local_table->insert(*fib_local_table, request), 0);
    EXPECT_EQ(fib_address_type(address(127, 0, 0, 1)), route_type::local);
    // The local table has no entry for this address, which makes it unicast. The multicast and
    // broadcast answers below come from the address itself, since no route was added for them.
    EXPECT_EQ(fib_address_type(address(10, 0, 0, 1)), route_type::unicast);
    EXPECT_EQ(fib_address_type(address(224, 0, 0, 1)), route_type::multicast);
    EXPECT_EQ(fib_address_type(address(0, 1, 2, 3)), route_type::broadcast);
    EXPECT_EQ(fib_address_type(address(255, 255, 255, 255)), route_type::broadcast);
}

} // namespace

// Two default routes of one priority, the later added first: a gateway known to answer is
// preferred, and a usable one that was chosen last is kept unless another is reachable.
TEST_F(tables, equal_default_routes_prefer_a_gateway_that_answers)
{
    const be32 first_gateway = address(192, 168, 1, 9);
    const be32 second_gateway = address(192, 168, 1, 7);
    ASSERT_EQ(add({.destination = {}, .length = 0, .gateway = first_gateway}), 0);
    ASSERT_EQ(add({.destination = {}, .length = 0, .gateway = second_gateway}), 0);

    // A plain lookup stops at the first default route. The second step then replaces the result's
    // attributes if another gateway suits better, as the caller of a real lookup would have it do.
    auto chosen = [&] {
        std::optional<forwarding_result> result = look_up(address(10, 0, 0, 1));
        EXPECT_TRUE(result);
        route_key key = {.destination = address(10, 0, 0, 1)};
        fib_main_table->select_default(*fib_main_table, key, *result);
        return result->attributes->next_hop.gateway;
    };
    // The states are global, so entries left by another test would sway the choice.
    gateways.clear();
    EXPECT_EQ(chosen(), second_gateway) << "neither is known: the first stays";
    gateways[second_gateway.raw()] = PERMANENT;
    EXPECT_EQ(chosen(), second_gateway) << "the last choice, still usable, is kept";
    // Now the last choice has failed and the other gateway answers, so the choice has to move down
    // the chain.
    gateways[second_gateway.raw()] = FAILED;
    gateways[first_gateway.raw()] = REACHABLE;
    EXPECT_EQ(chosen(), first_gateway);
    gateways.clear();
}

// A result that is not the first default route's is not a choice among the defaults: it is left as
// it is, and so is the turn, which the next ordinary lookup takes up.
TEST_F(tables, a_result_not_the_first_default_keeps_the_turn)
{
    const be32 first_gateway = address(192, 168, 1, 9);
    const be32 second_gateway = address(192, 168, 1, 7);
    ASSERT_EQ(add({.destination = {}, .length = 0, .gateway = first_gateway}), 0);
    ASSERT_EQ(add({.destination = {}, .length = 0, .gateway = second_gateway}), 0);
    gateways[first_gateway.raw()] = PERMANENT;
    gateways[second_gateway.raw()] = PERMANENT;
    route_key key = {.destination = address(10, 0, 0, 1)};
    auto chosen = [&] {
        std::optional<forwarding_result> result = look_up(key.destination);
        EXPECT_TRUE(result);
        fib_main_table->select_default(*fib_main_table, key, *result);
        return result->attributes->next_hop.gateway;
    };
    // Both usable: they take turns. Once the first in the chain (the later added) was chosen...
    int calls = 0;
    // The last choice is remembered between calls, so the test cannot assume whose turn it is.
    // With both gateways usable, the second must come up within three choices.
    while (chosen() != second_gateway)
        ASSERT_LT(++calls, 3);

    forwarding_result other = *look_up(key.destination);
    // A prefix of length 0 has a single key, so both default routes are in this chain. The newer
    // one is at its head, and next is the route through the first gateway.
    route_attributes* later = fib_main_table->zones[0]->buckets[0]->next->attributes;
    other.attributes = later;
    fib_main_table->select_default(*fib_main_table, key, other);
    EXPECT_EQ(other.attributes, later);
    // Had the call above used up the turn, the second gateway would come up again here.
    EXPECT_EQ(chosen(), first_gateway) << "the turn is kept";
    gateways.clear();
}
