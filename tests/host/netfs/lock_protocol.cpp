// The lock manager's and status monitor's messages, as both sides write and read them.
// @source kernel/netfs/lockd/xdr.cpp
// @source kernel/netfs/rpc/xdr.cpp
// @source kernel/lib/format.cpp
// @source kernel/lib/parse.cpp
// @sanitize

#include "netfs/lockd/xdr.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Encodes lock manager and status monitor messages into word buffers, checks the layout word by
// word, and hands the buffers to the decoder of the other side. Encoders and decoders return the
// position after the last word they used, or a null pointer for a refusal, so most checks compare
// that pointer with an expected word count. Complaints of the code under test go through printk
// into one string, which the fixture empties before each test so that its exact text can be
// compared.
std::string console;

} // namespace

// Every complaint is let through here; the limit itself is the network's.
int net_ratelimit()
{
    return 1;
}

int printk(const char* format, ...)
{
    // A message longer than 255 characters is cut in the console, while the returned length is
    // still that of the whole text.
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    console += line;
    return length;
}

namespace {

constexpr u32 WORD = sizeof(be32);

using words = std::array<be32, 400>;

// The buffer starts with a pattern instead of zeros, so a padding byte or a zero word that an
// encoder forgets to write shows up in the comparisons.
words dirty()
{
    words buffer;
    buffer.fill(be32::from_raw(0xa5a5a5a5));
    return buffer;
}

// A client's lock request: owner "42@box", a 32-byte handle of 1, 2, 3..., svid 42.
struct lock_request {
    // The arguments point into these two arrays. They hold only as long as this object does, and a
    // copy of it would still point into the original.
    char caller[8] = "box";
    char owner_text[8] = "42@box";
    nlm_args arguments;
    lock_request(s32 start, s32 end, u8 type)
    {
        // Four bytes of cookie take two words on the wire, one for the length and one for the
        // data. The tests that swap the cookie count on this.
        arguments.cookie = {.data = {7, 0, 0, 0}, .length = 4};
        arguments.lock.caller = caller;
        for (u32 i = 0; i < NLM_FILE_HANDLE_SIZE; ++i)
            arguments.lock.handle.data[i] = static_cast<u8>(i + 1);
        // The length leaves out the terminating zero, as an owner is counted bytes and not a C
        // string.
        arguments.lock.owner = {.len = 6, .data = reinterpret_cast<u8*>(owner_text)};
        arguments.lock.svid = 42;
        arguments.lock.lock.pid = 42;
        arguments.lock.lock.start = start;
        arguments.lock.lock.end = end;
        arguments.lock.lock.type = type;
    }
};

class lock_protocol : public testing::Test {
protected:
    void SetUp() override
    {
        nlm_xdr_constants_init();
        // The console outlives a test, and a complaint left from an earlier one would spoil the
        // comparisons of its whole text.
        console.clear();
    }
};

TEST_F(lock_protocol, a_lock_request_is_read_back_as_it_was_sent)
{
    struct row {
        s32 start, end;
        // A lock's end is inclusive, but the wire carries a length: 100 to 109 is 10 bytes and 0
        // to 0 is 1. Length 0 is thereby free to mean up to the end.
        u32 wire_length;
    };
    for (row each : {row{100, NLM_TO_END, 0}, row{100, 109, 10}, row{0, 0, 1}}) {
        lock_request request{each.start, each.end, nlm_type::write};
        request.arguments.block = 1;
        request.arguments.reclaim = 1;
        request.arguments.state = 5;
        words buffer = dirty();
        // cookie 2, block, exclusive, caller 2, handle 9, owner 3, svid, offset, length, reclaim,
        // state
        constexpr u32 lock_words = 23;
        EXPECT_EQ(nlmclnt_encode_lockargs(buffer.data(), request.arguments),
                  buffer.data() + lock_words);
        // The 19 words before the offset are cookie 0 and 1, block 2, exclusive 3, caller 4 and 5,
        // handle 6 to 14, owner 15 to 17 and svid 18. The length follows at 20.
        EXPECT_EQ(buffer[19].host(), static_cast<u32>(each.start));
        EXPECT_EQ(buffer[20].host(), each.wire_length);

        nlm_args decoded;
        EXPECT_EQ(nlmsvc_decode_lockargs(buffer.data(), buffer.data() + lock_words, decoded),
                  buffer.data() + lock_words);
        EXPECT_EQ(decoded.cookie.length, 4U);
        EXPECT_EQ(decoded.cookie.data[0], 7);
        EXPECT_EQ(decoded.block, 1U);
        EXPECT_EQ(decoded.reclaim, 1U);
        EXPECT_EQ(decoded.state, 5U);
        // No word of the message carries this, yet a decoded lock request has it set.
        EXPECT_EQ(decoded.monitor, 1U);
        EXPECT_STREQ(decoded.lock.caller, "box");
        EXPECT_EQ(std::memcmp(decoded.lock.handle.data, request.arguments.lock.handle.data,
                              NLM_FILE_HANDLE_SIZE),
                  0);
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(decoded.lock.owner.data), decoded.lock.owner.len),
            "42@box");
        EXPECT_EQ(decoded.lock.lock.type, nlm_type::write);
        EXPECT_EQ(decoded.lock.lock.pid, 42);
        EXPECT_EQ(decoded.lock.lock.start, each.start);
        EXPECT_EQ(decoded.lock.lock.end, each.end);
    }
}

// An unlock names no type on the wire; a range that would pass the largest offset reaches the end.
TEST_F(lock_protocol, unlock_arguments_unlock_and_long_ranges_reach_the_end)
{
    // The lock starts 16 bytes below 0x80000000. With the length of 0x100 put in below, its last
    // byte would be 0x800000ef, which an s32 cannot hold, so the decoder has to settle on the end
    // marker.
    lock_request request{0x7ffffff0, NLM_TO_END, nlm_type::read};
    words buffer = dirty();
    // The length is the last word of the unlock arguments, so count - 1 is its index.
    auto count = static_cast<u32>(nlmclnt_encode_unlockargs(buffer.data(), request.arguments) -
                                  buffer.data());
    buffer[count - 1] = to_be32(0x100); // runs past 0x7fffffff
    nlm_args decoded;
    ASSERT_NE(nlmsvc_decode_unlockargs(buffer.data(), buffer.data() + count, decoded), nullptr);
    // The request was built as a read lock, so this type comes from the decoder and not from the
    // message.
    EXPECT_EQ(decoded.lock.lock.type, nlm_type::unlock);
    EXPECT_EQ(decoded.lock.lock.end, NLM_TO_END);
}

TEST_F(lock_protocol, cookies_of_no_bytes_become_four_zeros_and_longer_than_eight_are_refused)
{
    lock_request request{0, NLM_TO_END, nlm_type::read};
    words buffer = dirty();
    auto count =
        static_cast<u32>(nlmclnt_encode_testargs(buffer.data(), request.arguments) - buffer.data());

    // The same test arguments with a cookie of 0 and of 9 bytes in front.
    words empty = dirty();
    empty[0] = to_be32(0);
    // The copy leaves out the two words of the original cookie. An empty cookie is its length word
    // alone, so the rest starts at word 1 and the message is one word shorter.
    std::copy(buffer.begin() + 2, buffer.begin() + count, empty.begin() + 1);
    nlm_args decoded;
    // Set beforehand, so that the zero found below must have been written by the decoder.
    decoded.cookie.data[2] = 0xff;
    EXPECT_EQ(nlmsvc_decode_testargs(empty.data(), empty.data() + count - 1, decoded),
              empty.data() + count - 1);
    EXPECT_EQ(decoded.cookie.length, 4U);
    EXPECT_EQ(decoded.cookie.data[2], 0);
    EXPECT_EQ(console, "");

    words nine = dirty();
    nine[0] = to_be32(9);
    // Nine bytes fill three words after the length, so the rest starts at word 4 and the message
    // is two words longer than the original. The data is complete, which leaves the cookie's size
    // as the reason to refuse.
    std::copy(buffer.begin() + 2, buffer.begin() + count, nine.begin() + 4);
    EXPECT_EQ(nlmsvc_decode_testargs(nine.data(), nine.data() + count + 2, decoded), nullptr);
    EXPECT_EQ(console, "<5>lockd: bad cookie size 9 (only cookies under 8 bytes are supported.)\n");
}

TEST_F(lock_protocol, a_handle_of_another_size_is_refused)
{
    words buffer = dirty();
    buffer[0] = to_be32(0);        // cookie
    buffer[1] = to_be32(1);        // exclusive
    buffer[2] = to_be32(1);        // caller
    buffer[3] = be32::from_raw(0); // "\0"
    buffer[4] = to_be32(28);       // handle
    nlm_args decoded;
    // Fifteen words follow the handle's length, more than a full handle needs, so the refusal is
    // due to the size and not to missing data. The message gives the size in hexadecimal: 28 is
    // 1c.
    EXPECT_EQ(nlmsvc_decode_testargs(buffer.data(), buffer.data() + 20, decoded), nullptr);
    EXPECT_EQ(console, "<5>lockd: bad fhandle size 1c (should be 32)\n");
}

// Every cut of a well-formed request is refused, and nothing is read past the cut.
TEST_F(lock_protocol, arguments_that_end_early_are_refused)
{
    using encoder = be32* (*)(be32*, const nlm_args&);
    using decoder = be32* (*)(be32*, const be32*, nlm_args&);
    // Pairs the client's encoder with the server's decoder for one procedure, so that one loop can
    // cut all four kinds of request.
    struct row {
        const char* name;
        encoder encode;
        decoder decode;
    };
    for (row each : {row{"test", nlmclnt_encode_testargs, nlmsvc_decode_testargs},
                     row{"lock", nlmclnt_encode_lockargs, nlmsvc_decode_lockargs},
                     row{"cancel", nlmclnt_encode_cancargs, nlmsvc_decode_cancargs},
                     row{"unlock", nlmclnt_encode_unlockargs, nlmsvc_decode_unlockargs}}) {
        lock_request request{0, NLM_TO_END, nlm_type::read};
        words sent = dirty();
        auto count = static_cast<u32>(each.encode(sent.data(), request.arguments) - sent.data());
        // Cuts run from no words at all to one word short. Each gets a fresh copy of the message,
        // since a decoder receives the buffer writable and may move a string inside it.
        for (u32 cut = 0; cut < count; ++cut) {
            // Received data is followed by what looks like more of it.
            words buffer = sent;
            nlm_args decoded;
            EXPECT_EQ(each.decode(buffer.data(), buffer.data() + cut, decoded), nullptr)
                << each.name << " cut at " << cut;
        }
        // The same message uncut has to pass, or the refusals above would prove nothing about the
        // cuts.
        words buffer = sent;
        nlm_args decoded;
        EXPECT_EQ(each.decode(buffer.data(), buffer.data() + count, decoded),
                  buffer.data() + count);
    }
}

TEST_F(lock_protocol, a_denied_test_carries_the_holder_both_ways)
{
    char owner[] = "7@peer";
    nlm_res sent;
    // Five bytes of cookie need two words and a length word, which makes the three words counted
    // below. The padding of an odd length is thus tried as well.
    sent.cookie = {.data = {1, 2, 3, 4, 5}, .length = 5};
    sent.status = nlm_lck_denied;
    sent.lock.owner = {.len = 6, .data = reinterpret_cast<u8*>(owner)};
    sent.lock.lock.type = nlm_type::write;
    sent.lock.lock.pid = 7;
    sent.lock.lock.start = 100;
    sent.lock.lock.end = 109;

    words buffer = dirty();
    be32* end = nlmsvc_encode_testres(buffer.data(), buffer.data() + buffer.size(), sent);
    // The later comparisons use this pointer, so the test stops here if the encoder refused.
    ASSERT_NE(end, nullptr);
    // cookie 3, status, exclusive, svid, owner 3, offset, length
    constexpr u32 reply_words = 11;
    EXPECT_EQ(end - buffer.data(), reply_words);
    // One word too little room is refused. This attempt writes to the same buffer, and the
    // decoding below relies on it having left the words of the first encoding unchanged.
    EXPECT_EQ(nlmsvc_encode_testres(buffer.data(), buffer.data() + reply_words - 1, sent), nullptr);

    nlm_res received;
    ASSERT_EQ(nlmclnt_decode_testres(buffer.data(), buffer.data() + reply_words, received), end);
    EXPECT_EQ(received.cookie.length, 5U);
    EXPECT_EQ(received.status, nlm_lck_denied);
    EXPECT_EQ(received.lock.lock.type, nlm_type::write);
    EXPECT_EQ(received.lock.lock.pid, 7);
    // Sent as offset 100 and length 10, the range has to come back with its inclusive end of 109.
    EXPECT_EQ(received.lock.lock.start, 100);
    EXPECT_EQ(received.lock.lock.end, 109);

    // A reply cut inside the holder is garbage.
    EXPECT_EQ(nlmclnt_decode_testres(buffer.data(), buffer.data() + reply_words - 1, received),
              nullptr);

    // The client's own encoding of the result is the same.
    words again = dirty();
    EXPECT_EQ(nlmclnt_encode_testres(again.data(), sent), again.data() + reply_words);
    // Comparing the raw words takes in the padding and the owner too, which the field checks above
    // leave out.
    EXPECT_EQ(std::memcmp(again.data(), buffer.data(), reply_words * WORD), 0);
}

TEST_F(lock_protocol, a_granted_test_has_no_holder_and_a_share_its_sequence)
{
    nlm_res sent;
    sent.cookie = {.length = 4};
    sent.status = nlm_granted;
    words buffer = dirty();
    // Two words of cookie and one of status: without a denial nothing about a holder follows. The
    // share reply has the same three words and then its sequence, which is 0.
    EXPECT_EQ(nlmsvc_encode_testres(buffer.data(), buffer.data() + buffer.size(), sent),
              buffer.data() + 3);
    EXPECT_EQ(nlmsvc_encode_shareres(buffer.data(), buffer.data() + buffer.size(), sent),
              buffer.data() + 4);
    EXPECT_EQ(buffer[3].host(), 0U);
}

TEST_F(lock_protocol, the_statuses_have_their_values)
{
    // The statuses are kept in network byte order, so they are converted before they are compared
    // with plain numbers.
    EXPECT_EQ(nlm_granted.host(), 0U);
    EXPECT_EQ(nlm_lck_blocked.host(), 3U);
    EXPECT_EQ(nlm_lck_denied_grace_period.host(), 4U);
}

// What SM_MON sends comes back in the reboot notice's private data, whatever the byte order.
TEST_F(lock_protocol, the_reboot_notice_gives_back_the_monitored_address)
{
    const be32 address = to_be32(0x7f000002);
    nsm_args arguments{.address = address, .node_name = "(none)"};
    words buffer = dirty();
    // name "127.0.0.2" 4, node name 3, program, version, procedure, private 4
    constexpr u32 monitor_words = 14;
    // The first name takes words 0 to 3, the node name 4 to 6, then come program, version and
    // procedure at 7 to 9 and the private data at 10 to 13.
    ASSERT_EQ(nsm_encode_monitor(buffer.data(), arguments, true), buffer.data() + monitor_words);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&buffer[1]), 9), "127.0.0.2");
    EXPECT_EQ(buffer[0].host(), 9U);
    EXPECT_EQ(buffer[7].host(), 100021U);
    EXPECT_EQ(buffer[8].host(), 1U);
    EXPECT_EQ(buffer[9].host(), 24U);
    // The initializer leaves the last twelve bytes zero, so the comparison also demands that the
    // encoder clears what the address does not fill.
    const u8 private_data[16] = {127, 0, 0, 2};
    EXPECT_EQ(std::memcmp(&buffer[10], private_data, sizeof private_data), 0);

    // The monitor's call back: the name, a state, then the private data as it was given.
    words notice = dirty();
    notice[0] = to_be32(9);
    // Nine characters and three zeros of padding make three whole words, which puts the state at
    // word 4 and the private data at words 5 to 8.
    std::memcpy(&notice[1], "127.0.0.2\0\0\0", 12);
    notice[4] = to_be32(3);
    std::memcpy(&notice[5], &buffer[10], sizeof private_data);
    nlm_reboot reboot;
    EXPECT_EQ(nlmsvc_decode_reboot(notice.data(), notice.data() + 9, reboot), notice.data() + 9);
    EXPECT_STREQ(reboot.name, "127.0.0.2");
    EXPECT_EQ(reboot.state, 3U);
    // Both sides are in network byte order, so the address must survive the round trip without any
    // conversion.
    EXPECT_EQ(reboot.address, address);
    // An end of 6 still includes the word with the address, but the private data has to be there
    // in full, all four words of it.
    for (u32 end : {5U, 6U, 8U})
        EXPECT_EQ(nlmsvc_decode_reboot(notice.data(), notice.data() + end, reboot), nullptr)
            << "private data ending after " << end - 5 << " words";

    words unmonitor = dirty();
    // An unmonitor request ends after the procedure: without the four words of private data it has
    // ten.
    EXPECT_EQ(nsm_encode_monitor(unmonitor.data(), arguments, false),
              unmonitor.data() + monitor_words - 4);
}

TEST_F(lock_protocol, the_monitor_replies_must_hold_their_words)
{
    words buffer = dirty();
    buffer[0] = to_be32(0);
    buffer[1] = to_be32(17);
    nsm_res result;
    // This reply is a status and a state, two words, and the one for nsm_decode_stat a single
    // word. Each is accepted at exactly its size and refused with one word less.
    EXPECT_EQ(nsm_decode_stat_res(buffer.data(), buffer.data() + 2, result), buffer.data() + 2);
    EXPECT_EQ(result.state, 17U);
    EXPECT_EQ(nsm_decode_stat_res(buffer.data(), buffer.data() + 1, result), nullptr);
    EXPECT_EQ(nsm_decode_stat(buffer.data(), buffer.data() + 1, result), buffer.data() + 1);
    EXPECT_EQ(nsm_decode_stat(buffer.data(), buffer.data(), result), nullptr);
}

} // namespace
