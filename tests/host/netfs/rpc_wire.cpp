// The XDR reader and writer of the user programs, the call and reply headers, and the test
// server's fault script: what they make of short, long and odd input.
// @source user/runtime/rpc_wire.cpp
// @source user/runtime/text.cpp
// @source tests/support/nfs_faults.cpp
// @source kernel/lib/format.cpp
// @source kernel/lib/parse.cpp
// @sanitize

// The host's headers first: the formatting header then only adds to what they declare.
#include <gtest/gtest.h>
#include <vector>

#include "runtime/rpc_wire.h"
#include "support/nfs_faults.h"

namespace {

using namespace rpc;

// Builds messages with the writer, reads them back with the reader, and then tries cut, oversized
// and malformed ones. The reader and writer remember a failure, so a caller can go through a whole
// message and ask once at the end; the header and credential functions report theirs through the
// return value. The fault script is tested apart from the wire, by adding rules as text and taking
// their effects call by call.
std::vector<u8> words(std::initializer_list<u32> values)
{
    std::vector<u8> bytes(values.size() * 4);
    xdr_writer out(bytes);
    for (u32 value : values)
        out.word(value);
    return bytes;
}

TEST(xdr, opaque_data_is_padded_with_zeros)
{
    u8 buffer[16];
    // Filled with a value other than zero, so that the three padding bytes prove to be written.
    memset(buffer, 0xee, sizeof buffer);
    xdr_writer out(buffer);
    const u8 five[] = {1, 2, 3, 4, 5};
    out.opaque(five);
    EXPECT_EQ(out.length(), 12U);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + 12),
              (std::vector<u8>{0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));

    xdr_reader in(out.written());
    // The argument is the largest length accepted, not the length expected, and five bytes just
    // fit it.
    std::span<const u8> back = in.opaque(5);
    EXPECT_FALSE(in.failed());
    EXPECT_FALSE(in.padding_dirty());
    EXPECT_EQ(std::vector<u8>(back.begin(), back.end()), std::vector<u8>(five, five + 5));
    EXPECT_EQ(in.left(), 0U);
}

TEST(xdr, a_writer_that_runs_out_of_room_says_so_and_keeps_what_fit)
{
    u8 buffer[8];
    xdr_writer out(buffer);
    out.word(1);
    out.string("abcde"); // its length fits, its bytes do not
    EXPECT_TRUE(out.overflowed());
    // The number takes four bytes and the string's length the other four. None of the string's
    // bytes are written.
    EXPECT_EQ(out.length(), 8U);
    // Cutting back to 4 drops the half-written string and the overflow mark with it, so the writer
    // can be used again from there.
    out.truncate(4);
    out.word(2);
    EXPECT_FALSE(out.overflowed());
    EXPECT_EQ(out.length(), 8U);
    out.truncate(0);
    EXPECT_FALSE(out.overflowed());
}

TEST(xdr, a_reader_fails_rather_than_run_past_its_data)
{
    struct short_case {
        const char* name;
        std::vector<u8> data;
        size_t most;
    };
    // Each case fails for its own reason. The nine-byte one has twelve bytes of data, so only the
    // limit of 8 refuses it. The length 0xfffffffd would become 0 if rounded up to whole words in
    // 32 bits, and so seem to fit.
    const short_case cases[] = {
        {"no length", {0, 0}, 8},
        {"bytes missing", words({8, 0x41424344}), 8},
        {"padding missing", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}, 8},
        {"longer than allowed", words({9, 0, 0, 0}), 8},
        {"a length near the top", words({0xfffffffd, 0}), 0xffffffff},
    };
    for (const short_case& each : cases) {
        xdr_reader in(each.data);
        in.opaque(each.most);
        EXPECT_TRUE(in.failed()) << each.name;
        // After a failure the reader counts as empty and gives zeros, so reading on does no harm
        // before the caller asks.
        EXPECT_EQ(in.left(), 0U) << each.name;
        EXPECT_EQ(in.word(), 0U) << each.name;
    }
}

TEST(xdr, dirty_padding_is_noticed)
{
    // The padding after the one data byte is 0, 1, 0. That is reported separately and does not
    // make the read fail.
    const u8 data[] = {0, 0, 0, 1, 'x', 0, 1, 0};
    xdr_reader in(data);
    in.opaque(4);
    EXPECT_FALSE(in.failed());
    EXPECT_TRUE(in.padding_dirty());
}

TEST(rpc, a_call_reads_back_with_its_credential)
{
    u8 buffer[256];
    xdr_writer out(buffer);
    const unix_credential ids{
        .stamp = 7, .machine = "(none)", .uid = 5, .gid = 6, .group_count = 2, .groups = {10, 11}};
    write_call(out, 0x1234, 100003, 2, 8, &ids);
    xdr_reader in(out.written());
    call_header call;
    ASSERT_TRUE(read_call(in, call));
    EXPECT_EQ(call.xid, 0x1234U);
    EXPECT_EQ(call.rpc_version, RPC_VERSION);
    EXPECT_EQ(call.procedure, 8U);
    EXPECT_EQ(call.credential_flavour, flavour::unix_ids);
    // Stamp, length of the machine name, its six characters padded to eight, uid, gid, number of
    // groups and two groups: 36 bytes.
    EXPECT_EQ(call.credential.size(), 4 + 4 + 8 + 4 + 4 + 4 + 8U);
    unix_credential back{};
    ASSERT_TRUE(read_unix_credential(call.credential, back));
    EXPECT_EQ(back.machine, "(none)");
    EXPECT_EQ(back.uid, 5U);
    EXPECT_EQ(back.group_count, 2U);
    EXPECT_EQ(back.groups[1], 11U);

    // Every shorter piece of it is refused.
    for (size_t length = 0; length < out.length(); ++length) {
        // Lengths that are no multiple of four are tried too, so the cuts also fall inside words.
        xdr_reader cut(out.written().first(length));
        call_header partial;
        EXPECT_FALSE(read_call(cut, partial)) << length;
    }
}

TEST(rpc, a_credential_with_too_many_groups_or_bytes_left_is_refused)
{
    EXPECT_FALSE([] {
        // The words are stamp, an empty machine name, uid, gid and the number of groups. The
        // second credential has no groups, so its 99 is left over.
        unix_credential back;
        return read_unix_credential(words({1, 0, 0, 0, 17}), back);
    }());
    EXPECT_FALSE([] {
        unix_credential back;
        return read_unix_credential(words({1, 0, 0, 0, 0, 99}), back);
    }());
}

TEST(rpc, replies_are_matched_to_their_call)
{
    u8 buffer[64];
    xdr_writer out(buffer);
    write_accepted(out, 42, accept_status::success);
    out.word(111);
    {
        xdr_reader in(out.written());
        // A reply that matches leaves the reader at the results, so the next word is the 111
        // written after the header.
        EXPECT_EQ(read_reply(in, 42), long(accept_status::success));
        EXPECT_EQ(in.word(), 111U);
    }
    xdr_reader other(out.written());
    EXPECT_EQ(read_reply(other, 43), -1);

    // This writer starts again at the front of the same buffer, so the accepted reply is gone from
    // here on. A denial gives the same -1 as a reply to another call.
    xdr_writer denied(buffer);
    write_auth_error(denied, 42, auth_status::rejected_credential);
    xdr_reader refused(denied.written());
    EXPECT_EQ(read_reply(refused, 42), -1);
}

TEST(rpc, addresses_are_four_decimal_octets)
{
    be32 address;
    ASSERT_TRUE(parse_address("127.0.0.2", address));
    EXPECT_EQ(address, be32::from_host(0x7f000002));
    // Unlike in_aton, this parser wants exactly four parts, none of them empty or above 255.
    for (const char* bad : {"", "127.0.0", "127.0.0.256", "1.2.3.4.5", "a.b.c.d", "1..2.3"})
        EXPECT_FALSE(parse_address(bad, address)) << bad;
}

TEST(faults, rules_count_down_and_skip)
{
    nfs_faults::script faults;
    ASSERT_TRUE(faults.add("write status 28 x2 after 1"));
    ASSERT_TRUE(faults.add("any delay 5"));
    ASSERT_TRUE(faults.add("getattr drop always"));
    constexpr u32 write = 8, getattr = 1;

    // The first write is the one that "after 1" lets pass. The delay rule gives no count and is
    // used up by this call, which is why later writes have no delay.
    nfs_faults::effects first = faults.take(write);
    EXPECT_FALSE(first.status_given);
    EXPECT_EQ(first.delay, 5);
    for (int each = 0; each < 2; ++each) {
        nfs_faults::effects later = faults.take(write);
        EXPECT_TRUE(later.status_given);
        EXPECT_EQ(later.status, 28U);
        EXPECT_EQ(later.delay, 0);
    }
    // Both uses of "x2" are spent, so the fourth write goes through untouched.
    EXPECT_FALSE(faults.take(write).status_given);
    for (int each = 0; each < 3; ++each)
        EXPECT_TRUE(faults.take(getattr).drop);
    EXPECT_TRUE(faults.add("clear"));
    EXPECT_EQ(faults.size(), 0U);
    EXPECT_FALSE(faults.take(getattr).drop);
}

TEST(faults, lines_that_are_no_rules_change_nothing)
{
    nfs_faults::script faults;
    for (const char* bad : {"", "writes drop", "write", "write explode", "write delay",
                            "write delay soon", "write drop x0", "write drop x", "write drop after",
                            "write drop twice", "write status -1", "clear now"})
        EXPECT_FALSE(faults.add(bad)) << bad;
    // A line that turns out bad at its last word must not leave half a rule behind.
    EXPECT_EQ(faults.size(), 0U);
    EXPECT_STREQ(nfs_faults::procedure_name(17), "statfs");
    EXPECT_STREQ(nfs_faults::procedure_name(18), "unknown");
    EXPECT_FALSE(nfs_faults::has_status(0));
    EXPECT_TRUE(nfs_faults::has_status(16));
}

} // namespace
