// IPv4 options against crafted headers and user blocks: what parsing fills in and refuses, and
// how a reply reverses a source route.
// @source kernel/network/ipv4/option_bytes.cpp

#include "kernel/network/ipv4/option_bytes.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr be32 THIS_HOST = to_be32(0x7f000001);
constexpr be32 NOW = to_be32(0x01020304);
constexpr be32 SENDER = to_be32(0x0a000001);
constexpr be32 HOP_A = to_be32(0x0a000002);
constexpr be32 HOP_B = to_be32(0x0a000003);
constexpr be32 FIRST_HOP = to_be32(0xc0a80101);
constexpr be32 SECOND_HOP = to_be32(0xc0a80102);

// Stands in for the address lookup where a test needs no address to count as another host's.
bool never(be32)
{
    return false;
}

// Context for a packet that came in from the network. Tests of user blocks build their own and
// leave out received, which then is false.
option_parse_context received_context()
{
    return {.received = true,
            .specific_destination = THIS_HOST,
            .now = NOW,
            .is_remote_unicast = never};
}

// A 20-byte header with the given option bytes after it.
struct crafted_header {
    // The length of the options must be a multiple of four, because the header length is kept in
    // words: 12 option bytes make 32 bytes, so 8 words.
    explicit crafted_header(std::vector<u8> options) : bytes(IP_HEADER_MIN)
    {
        // The options go in before the header is looked at, since growing the vector may move its
        // bytes and leave the reference dangling.
        bytes.insert(bytes.end(), options.begin(), options.end());
        auto& header = *reinterpret_cast<ip_header*>(bytes.data());
        header.version_length = static_cast<u8>(IP_VERSION << 4 | bytes.size() / 4);
        header.source = SENDER;
        // The parser is handed no length of its own, so the record has to carry it before parse is
        // called.
        record().length = static_cast<u8>(options.size());
    }

    // On failure, problem holds an offset from the start of the header, so the first option byte
    // is 20.
    int parse(const option_parse_context& context)
    {
        return ip_options_parse(record(), bytes.data() + IP_HEADER_MIN, context, problem);
    }

    u8* options() { return bytes.data() + IP_HEADER_MIN; }
    // Counts from the start of the header, while options() starts after it. Addresses in a route
    // begin three bytes into the option and so are seldom on a word, hence the unaligned load.
    be32 word_at(unsigned offset) const { return load_unaligned<be32>(bytes.data() + offset); }

    ip_options_record& record() { return parsed.record(); }

    std::vector<u8> bytes;
    ip_options_block parsed = {};
    unsigned problem = 0;
};

// A be32 already lies in memory in network order, so its bytes are appended as they are.
void put_address(std::vector<u8>& bytes, be32 address)
{
    auto raw = std::bit_cast<std::array<u8, 4>>(address);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
}

TEST(ip_option_bytes, record_route_takes_this_host_only_while_there_is_room)
{
    // The pointer in byte 2 counts from one: 4 means the slot at offset 3 of the option. Length 11
    // holds two slots, and filling one moves the pointer from 4 to 8.
    crafted_header room({ip_option::record_route, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, ip_option::end});
    ASSERT_EQ(room.parse(received_context()), 0);
    EXPECT_EQ(room.record().record_route, IP_HEADER_MIN);
    EXPECT_EQ(room.options()[2], 8);
    EXPECT_EQ(room.word_at(IP_HEADER_MIN + 3), THIS_HOST);
    EXPECT_TRUE(room.record().flags & ip_options_flag::record_route_address);
    EXPECT_TRUE(room.record().flags & ip_options_flag::changed);

    // Pointer 8 lies past length 7, so the route is full. That is no error: the parse succeeds,
    // and the slot and pointer stay as they were.
    crafted_header full({ip_option::record_route, 7, 8, 1, 2, 3, 4, ip_option::end});
    ASSERT_EQ(full.parse(received_context()), 0);
    EXPECT_EQ(full.options()[2], 8);
    EXPECT_EQ(full.word_at(IP_HEADER_MIN + 3), to_be32(0x01020304));
    EXPECT_FALSE(full.record().flags & ip_options_flag::record_route_address);
}

TEST(ip_option_bytes, faults_point_at_the_offending_byte)
{
    // One past an option of 12 bytes, as pointers count from one, so no slot is left.
    constexpr u8 full_pointer = 13;
    const struct {
        const char* what;
        std::vector<u8> options;
        // The expected offset is 20 plus the index of the byte at fault. A second record route
        // that starts at index 3 is reported as 23, and a bad pointer in byte 2 as 22.
        unsigned problem;
    } cases[] = {
        {"length below 2", {ip_option::record_route, 1, 0, 0}, 20},
        {"length past the end", {ip_option::record_route, 9, 4, 0}, 20},
        {"kind in the last byte", {ip_option::noop, ip_option::noop, ip_option::noop, 7}, 23},
        {"route pointer below 4", {ip_option::record_route, 7, 3, 0, 0, 0, 0, 0}, 22},
        {"slot that does not fit", {ip_option::record_route, 6, 4, 0, 0, 0, 0, 0}, 22},
        {"two record routes",
         {ip_option::record_route, 3, 4, ip_option::record_route, 3, 4, 0, 0},
         23},
        {"timestamp overflowed 15 times",
         {ip_option::timestamp, 12, full_pointer, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0},
         23},
        {"alert too short", {ip_option::router_alert, 3, 0, 0}, 21},
        {"two source routes",
         {ip_option::loose_route, 3, 4, ip_option::strict_route, 3, 4, 0, 0},
         23},
    };
    for (const auto& c : cases) {
        crafted_header header(c.options);
        EXPECT_EQ(header.parse(received_context()), -EINVAL) << c.what;
        EXPECT_EQ(header.problem, c.problem) << c.what;
    }
}

TEST(ip_option_bytes, a_full_timestamp_counts_its_overflow)
{
    // Pointer 9 is past length 8, so there is no room for a time. The high half of byte 3 counts
    // the hosts that found none: 0x20 becomes 0x30, and the low half, the kind, is kept.
    crafted_header header({ip_option::timestamp, 8, 9, 0x20, 0, 0, 0, 0});
    ASSERT_EQ(header.parse(received_context()), 0);
    EXPECT_EQ(header.options()[3], 0x30);
    EXPECT_EQ(header.record().timestamp, IP_HEADER_MIN);
}

TEST(ip_option_bytes, timestamps_take_time_and_address_as_their_kind_asks)
{
    // A timestamp has four bytes before its slots, so the first pointer is 5. A time alone moves
    // it by 4 to 9, while an address with its time moves it by 8 to 13.
    crafted_header times({ip_option::timestamp, 8, 5, ip_timestamp::times_only, 0, 0, 0, 0});
    ASSERT_EQ(times.parse(received_context()), 0);
    EXPECT_EQ(times.word_at(IP_HEADER_MIN + 4), NOW);
    EXPECT_EQ(times.options()[2], 9);

    crafted_header both(
        {ip_option::timestamp, 12, 5, ip_timestamp::address_and_time, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(both.parse(received_context()), 0);
    EXPECT_EQ(both.word_at(IP_HEADER_MIN + 4), THIS_HOST);
    EXPECT_EQ(both.word_at(IP_HEADER_MIN + 8), NOW);
    EXPECT_EQ(both.options()[2], 13);

    // Here the sender has already named the host that is to add its time, and only the time slot
    // is empty.
    std::vector<u8> prespecified = {ip_option::timestamp, 12, 5, ip_timestamp::prespecified};
    put_address(prespecified, HOP_A);
    prespecified.insert(prespecified.end(), 4, 0);
    auto context = received_context();
    // The named hop is somebody else's address, so the parse must succeed yet leave both the
    // pointer and the empty time alone.
    context.is_remote_unicast = [](be32 address) { return address == HOP_A; };
    crafted_header for_another(prespecified);
    ASSERT_EQ(for_another.parse(context), 0);
    EXPECT_EQ(for_another.options()[2], 5);
    EXPECT_EQ(for_another.word_at(IP_HEADER_MIN + 8), be32{});
}

TEST(ip_option_bytes, bytes_after_the_end_of_the_list_are_cleared)
{
    // The end marker is at index 1, so the 7 and 9 behind it are not read as options. They are
    // zeroed, and the changed flag records that the header's bytes were altered.
    crafted_header header({ip_option::noop, ip_option::end, 7, 9});
    ASSERT_EQ(header.parse(received_context()), 0);
    EXPECT_EQ(header.options()[2], 0);
    EXPECT_EQ(header.options()[3], 0);
    EXPECT_TRUE(header.record().flags & ip_options_flag::changed);
}

TEST(ip_option_bytes, a_user_source_route_gives_up_its_first_hop_and_gets_it_back)
{
    std::vector<u8> block = {ip_option::loose_route, 11, 4};
    put_address(block, FIRST_HOP);
    put_address(block, SECOND_HOP);
    block.push_back(ip_option::end);
    const std::vector<u8> given = block;

    crafted_header user(block);
    // Without received the block counts as the user's own. The first hop moves out of the route
    // into the record, and the second moves up into its slot.
    ASSERT_EQ(user.parse({.now = NOW, .is_remote_unicast = never}), 0);
    EXPECT_EQ(user.record().first_hop, FIRST_HOP);
    EXPECT_EQ(user.word_at(IP_HEADER_MIN + 3), SECOND_HOP);
    EXPECT_EQ(user.record().source_route, IP_HEADER_MIN);

    ip_options_block kept;
    kept.record() = user.record();
    // The undo works on the bytes held behind the record, so they must be copied there along with
    // the record's fields. The comparison then covers the whole block, length and pointer
    // included.
    memcpy(kept.record().data, user.options(), user.record().length);
    ip_options_undo(kept.record());
    EXPECT_EQ(std::vector<u8>(kept.record().data, kept.record().data + given.size()), given);
}

TEST(ip_option_bytes, a_user_block_may_not_hold_unknown_kinds_without_the_right)
{
    // The option is well formed, four bytes with length 4, so only its kind can be the reason for
    // refusal. The same bytes pass once may_use_raw is set.
    crafted_header header({0x55, 4, 0, 0});
    EXPECT_EQ(header.parse({.now = NOW, .is_remote_unicast = never}), -EINVAL);
    crafted_header allowed({0x55, 4, 0, 0});
    EXPECT_EQ(allowed.parse({.may_use_raw = true, .now = NOW, .is_remote_unicast = never}), 0);
}

TEST(ip_option_bytes, a_reply_reverses_the_strict_route_and_ends_it_here)
{
    // Sent by SENDER through HOP_A and HOP_B to this host, all slots used.
    std::vector<u8> options = {ip_option::strict_route, 15, 16};
    put_address(options, SENDER);
    put_address(options, HOP_A);
    put_address(options, HOP_B);
    options.push_back(ip_option::end);
    // Length 15 is 3 bytes and three slots, and pointer 16 is past them: the route is used up, so
    // the packet has reached its end and can be answered.
    crafted_header header(options);
    ASSERT_EQ(header.parse(received_context()), 0);

    ip_options_block reply;
    ASSERT_EQ(
        ip_options_reverse(reply.record(), header.bytes.data(), header.record(), THIS_HOST, never),
        0);
    ip_options_record& record = reply.record();
    // The slots are read backwards: HOP_B is the first hop and HOP_A the next. The recorded sender
    // equals the header's source and is not repeated, and the address passed in fills the last
    // slot, so the length is 3 + 2 * 4 = 11.
    EXPECT_EQ(record.first_hop, HOP_B);
    EXPECT_TRUE(record.flags & ip_options_flag::strict_route);
    ASSERT_EQ(record.source_route, IP_HEADER_MIN);
    const u8* route = record.data;
    EXPECT_EQ(route[0], ip_option::strict_route);
    EXPECT_EQ(route[1], 11);
    EXPECT_EQ(route[2], 4);
    EXPECT_EQ(load_unaligned<be32>(route + 3), HOP_A);
    EXPECT_EQ(load_unaligned<be32>(route + 7), THIS_HOST);
    // The header counts in words, so the 11 bytes of route must be padded.
    EXPECT_EQ(record.length % 4, 0);
}

TEST(ip_option_bytes, later_fragments_keep_only_the_copied_options)
{
    std::vector<u8> options = {ip_option::record_route, 7, 4, 0, 0, 0, 0,
                               ip_option::loose_route,  7, 4};
    put_address(options, HOP_A);
    options.insert(options.end(), {ip_option::noop, ip_option::noop});
    crafted_header header(options);
    ASSERT_EQ(header.parse(received_context()), 0);
    // The record route is overwritten with no-ops and not cut out, so the header keeps its length
    // and the loose route stays at index 7. An offset of 0 in the record means the option is
    // absent.
    ip_options_strip_bytes(header.bytes.data(), header.record());
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(header.options()[i], ip_option::noop);
    EXPECT_EQ(header.options()[7], ip_option::loose_route);
    EXPECT_EQ(header.record().record_route, 0);
}

TEST(ip_option_bytes, writing_fills_the_slots_a_first_fragment_needs)
{
    std::vector<u8> block = {ip_option::record_route, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                             ip_option::end};
    crafted_header user(block);
    ASSERT_EQ(user.parse({.now = NOW, .is_remote_unicast = never}), 0);
    ip_options_block kept;
    kept.record() = user.record();
    // Tells the writer that the option bytes lie behind the record. The written record must lose
    // the flag, as its bytes are in the header.
    kept.record().flags |= ip_options_flag::data_in_record;
    memcpy(kept.record().data, user.options(), user.record().length);

    std::vector<u8> header(IP_HEADER_MIN + block.size());
    ip_options_record written;
    ip_options_write_bytes(header.data(), written, kept.record(), HOP_A, THIS_HOST, NOW, false);
    EXPECT_EQ(load_unaligned<be32>(header.data() + IP_HEADER_MIN + 3), THIS_HOST);
    EXPECT_FALSE(written.flags & ip_options_flag::data_in_record);

    // The same options written again with only the last argument changed: as a later fragment, the
    // record route becomes no-ops and no slot is filled.
    ip_options_write_bytes(header.data(), written, kept.record(), HOP_A, THIS_HOST, NOW, true);
    EXPECT_EQ(header[IP_HEADER_MIN], ip_option::noop);
    EXPECT_EQ(written.record_route, 0);
}

} // namespace
