// The network cards, their peer ports and the capture file, as a driver and a reader of the file
// see them.
#include "guest.h"

#include "run/network.h"

namespace {

// inject sends from the peer towards the card and send goes the other way; the outbox of one end
// feeds the inbox of the other. taken shows the length of the oldest waiting frame, 0 if there is
// none, and then drops it with command 2. As in the other tests, the definitions last for the
// whole assembled program.
const std::string names = R"(
    .set card, 0xad100000; .set mac_low, card; .set mac_high, card + 4; .set control, card + 8
    .set status, card + 0x0c; .set enable, card + 0x10; .set received, card + 0x14
    .set length, card + 0x18; .set command, card + 0x1c; .set missed, card + 0x20
    .set filter_low, card + 0x24; .set inbox, card + 0x1000; .set outbox, card + 0x1800
    .set peer, 0xad200000; .set peer_status, peer + 4; .set peer_enable, peer + 8
    .set peer_received, peer + 0x0c; .set peer_length, peer + 0x10; .set peer_command, peer + 0x14
    .set peer_outbox, peer + 0x1000; .set peer_inbox, peer + 0x1800
    .set level1, 0xab000080
    .macro inject low, high, size=60
        poke sw, peer_outbox, \low; poke sw, peer_outbox + 4, \high
        poke sw, peer_length, \size; poke sw, peer_command, 1
    .endm
    .macro taken; peek lw, received; poke sw, command, 2; .endm
    .macro send size; poke sw, length, \size; poke sw, command, 1; .endm
)";

// 02:4f:52:00:00:01, the first card's address, as the window's first two words hold it.
constexpr u32 own_low = 0x00524f02, own_high = 0x0100;
constexpr u32 card_line_bit = 1 << (18 - 8);
constexpr u32 peer_line_bit = 1 << (21 - 8);
constexpr u32 padded = NetworkCard::shortest_sent;

Options with_peers(unsigned cards = 1)
{
    Options options = test_options();
    options.network.assign(cards, {.kind = NetworkLink::Kind::peer});
    return options;
}

TEST(network, the_card_takes_what_its_filter_passes)
{
    const std::string own = format("%u, %u", own_low, own_high);
    const std::string other = format("%u, %u", own_low, 0x0200);
    const std::string group = "0x5e0001, 0x0500"; // 01:00:5e:00:00:05
    // Until bit 0 of control is set the card takes nothing, not even its own address. After that
    // its own address and broadcasts pass, while the group address needs bit 5 of the filter, or
    // bit 2 of control with the filter empty. Bit 1 of control lets foreign addresses in. It is
    // still set in the last case, so there the lengths 13 and 1515 alone explain the refusal.
    expect_cases(
        {
            {names + "peek lw, mac_low; peek lw, mac_high; peek lw, card + 0x10000",
             {own_low, own_high, 0}},
            {"inject " + own + "; taken", {0}},
            {"poke sw, control, 1; inject " + own + "; peek lw, status; taken; peek lw, status",
             {NetworkCard::link | NetworkCard::received, padded, NetworkCard::link}},
            {"inject " + other + "; taken; inject 0xffffffff, 0xffff; taken", {0, padded}},
            {"inject " + group + "; taken; poke sw, filter_low, 0x20; inject " + group + "; taken",
             {0, padded}},
            {"poke sw, filter_low, 0; poke sw, control, 5; inject " + group + "; taken", {padded}},
            {"poke sw, control, 3; inject " + other + "; taken", {padded}},
            {"inject " + own + ", 13; inject " + own + ", 1515; taken", {0}},
        },
        with_peers());
}

TEST(network, received_frames_queue_up_and_raise_the_line)
{
    // The queue holds 32 frames, so the last of 33 is counted in missed. Waiting frames raise the
    // line only once enable is written. Each command 2 removes one frame, and after 32 of them
    // both the length and the line must be 0.
    const Result result = run(names + R"(
        poke sw, control, 1; li $s0, 33
        1: inject 0xffffffff, 0xffff, 100; addiu $s0, -1; bnez $s0, 1b; nop
        peek lw, missed; peek lhu, level1; poke sw, enable, 1; peek lhu, level1
        peek lbu, inbox + 99; peek lbu, inbox + 100
        li $s0, 32
        1: poke sw, command, 2; addiu $s0, -1; bnez $s0, 1b; nop
        peek lw, received; peek lhu, level1)",
                              with_peers());
    EXPECT_EQ(result.shown, (Shown{1, 0, card_line_bit, 0, 0, 0, 0}));
}

TEST(network, a_frame_leaves_when_its_time_is_up_and_not_while_held)
{
    const std::string wire_time = "; spin 1000";
    // Sending is not instant: status is busy until the wire time has passed, and then sent raises
    // the line. Byte 3 of the peer's inbox is the 4 of 0x04030201, and byte 20 is zero padding
    // behind the 20 bytes sent. Writing 2 to status clears sent and 32 clears error. While a frame
    // is held a second send command is ignored, so the peer gets one frame. With the link down a
    // send ends as sent with an error, and nothing arrives on either side.
    expect_cases(
        {
            {names +
                 "poke sw, outbox, 0x04030201; poke sw, enable, 2; send 20; peek lw, status;"
                 "peek lhu, level1" +
                 wire_time + "; peek lw, status; peek lhu, level1",
             {NetworkCard::link | NetworkCard::busy, 0, NetworkCard::link | NetworkCard::sent,
              card_line_bit}},
            {"peek lw, peer_received; peek lbu, peer_inbox + 3; peek lbu, peer_inbox + 20;"
             "peek lhu, level1; poke sw, peer_enable, 1; peek lhu, level1;"
             "poke sw, peer_command, 2; peek lw, peer_status; peek lhu, level1",
             {padded, 4, 0, card_line_bit, card_line_bit | peer_line_bit, 0, card_line_bit}},
            {"poke sw, status, 2; send 13; peek lw, status; poke sw, status, 32; send 1515;"
             "peek lw, status",
             {NetworkCard::link | NetworkCard::error, NetworkCard::link | NetworkCard::error}},
            {R"(poke sw, status, 32; ask "net 0 hold"; send 60; poke sw, command, 1)" + wire_time +
                 R"(; peek lw, status; ask "net 0 release"; peek lw, status; peek lw, peer_received
                    poke sw, peer_command, 2; peek lw, peer_status)",
             {NetworkCard::link | NetworkCard::busy, NetworkCard::link | NetworkCard::sent, padded,
              0}},
            {R"(poke sw, status, 2; ask "net 0 link down"; send 60)" + wire_time +
                 "; peek lw, status; peek lw, peer_status",
             {NetworkCard::link_changed | NetworkCard::sent | NetworkCard::error, 0}},
            {R"(poke sw, control, 1; inject 0xffffffff, 0xffff; taken; ask "net 0 link up";)"
             "peek lw, status",
             {0, NetworkCard::link | NetworkCard::link_changed | NetworkCard::sent |
                     NetworkCard::error}},
        },
        with_peers());
}

TEST(network, chosen_frames_are_lost_on_the_way)
{
    const std::string sent =
        "; send 60; spin 1000; peek lw, peer_received; poke sw, peer_command, 2";
    // Frames count from 1 and lost ones are counted too: "lose 2" drops the second, and "lose 4 2"
    // drops two from the fourth, that is 4 and 5. The peer's queue is emptied after each send, so
    // a 0 stands for a frame that did not arrive.
    const Result result = run(names + R"(ask "net 0 lose 2"; ask "net 0 lose 4 2")" + sent + sent +
                                  sent + sent + sent + sent + sent,
                              with_peers());
    EXPECT_EQ(result.shown, (Shown{padded, 0, padded, 0, 0, padded, padded}));
}

TEST(network, each_card_has_its_own_peer_and_line)
{
    // Registers of the second card and its peer lie 0x10000 above those of the first, and its line
    // is the next bit up.
    const Result result = run(names + R"(
        .set card1, card + 0x10000; .set peer1, peer + 0x10000
        peek lw, card1 + 4; poke sw, card1 + 0x10, 2; poke sw, card1 + 0x18, 60
        poke sw, card1 + 0x1c, 1; spin 1000; peek lhu, level1
        peek lw, peer_received; peek lw, peer1 + 0x0c)",
                              with_peers(2));
    EXPECT_EQ(result.shown, (Shown{0x0200, card_line_bit << 1, 0, padded}));
}

struct Record {
    Capture::RecordHeader header;
    std::string bytes;
};

// Splits a capture file into its records. A file shorter than the file header gives no records and
// leaves header untouched. The headers are copied out because the text need not be aligned for
// them. If the last record is cut off, substr stops at the end of the file, so bytes is shorter
// than stored_length, and the loop ends.
std::vector<Record> records_of(const std::string& file, Capture::FileHeader& header)
{
    std::vector<Record> records;
    if (file.size() < sizeof header)
        return records;
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t at = sizeof header; at + sizeof(Capture::RecordHeader) <= file.size();) {
        Record record;
        std::memcpy(&record.header, file.data() + at, sizeof record.header);
        at += sizeof record.header;
        record.bytes = file.substr(at, record.header.stored_length);
        at += record.header.stored_length;
        records.push_back(record);
    }
    return records;
}

TEST(network, the_capture_file_is_pcap_with_simulated_time)
{
    const Scratch file;
    Capture capture;
    capture.open(file.path);
    // One byte over the limit: the record must store snapshot_length bytes but still report the
    // full size as original_length.
    const std::string big(Capture::snapshot_length + 1, 'b');
    capture.record(3 * second / 2, std::span(reinterpret_cast<const u8*>("frame"), 5));
    capture.record(2 * second, std::span(reinterpret_cast<const u8*>(big.data()), big.size()));

    Capture::FileHeader header{};
    // The capture is still open here, so its records must reach the file without waiting for a
    // close.
    const std::vector<Record> records = records_of(file.contents(), header);
    EXPECT_EQ(header.magic, 0xa1b2c3d4);
    EXPECT_EQ(header.major_version, 2);
    EXPECT_EQ(header.minor_version, 4);
    EXPECT_EQ(header.snapshot_length, 65535U);
    EXPECT_EQ(header.link_type, 1U);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].header.seconds, 1U);
    EXPECT_EQ(records[0].header.microseconds, 500000U);
    EXPECT_EQ(records[0].bytes, "frame");
    EXPECT_EQ(records[0].header.original_length, 5U);
    EXPECT_EQ(records[1].header.stored_length, Capture::snapshot_length);
    EXPECT_EQ(records[1].header.original_length, big.size());
    EXPECT_EQ(capture.frames(), 2U);

    EXPECT_THROW(Capture().open("/nowhere/file"), UsageError);
}

TEST(network, the_capture_holds_both_ways_and_the_guests_own_frames)
{
    const Scratch file;
    Options options = with_peers();
    options.capture = file.path;
    const Result result = run(names + R"(
        .set port, 0xad300000; .set port_window, 0xad310000
        peek lw, port; poke sw, control, 0; inject 0xffffffff, 0xffff, 70; send 42; spin 1000
        poke sw, port_window, 0x64636261; poke sw, port + 4, 4; poke sw, port + 4, 70000)",
                              options);
    EXPECT_EQ(result.shown, Shown{1});

    Capture::FileHeader header{};
    const std::vector<Record> records = records_of(file.contents(), header);
    // In order: the injected frame, the padded send, and two frames the guest writes through the
    // capture port. The word 0x64636261 is "abcd" in memory. The last claims 70000 bytes, which is
    // more than a record stores, so it is cut while its original length is kept.
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0].bytes.size(), 70U) << "seen on the cable, though the card refused it";
    EXPECT_EQ(records[1].bytes.size(), padded);
    EXPECT_EQ(records[2].bytes, "abcd");
    EXPECT_EQ(records[3].bytes.size(), CapturePort::window_size - 1);
    EXPECT_EQ(records[3].header.original_length, 70000U);
    // Comparing microseconds alone is enough because test_options limits the run to one second.
    EXPECT_LE(records[0].header.microseconds, records[1].header.microseconds);

    // This stands last because GTEST_SKIP returns from the test, and the checks above do not need
    // tshark.
    if (std::system("command -v tshark >/dev/null") != 0)
        GTEST_SKIP() << "tshark is not installed, so the file was not read by it";
    EXPECT_EQ(std::system(("tshark -r " + file.path + " >/dev/null 2>&1").c_str()), 0);
}

TEST(network, links_are_peers_or_existing_taps)
{
    using Kind = NetworkLink::Kind;
    EXPECT_EQ(parse_network_link("peer"), (NetworkLink{Kind::peer, ""}));
    EXPECT_EQ(parse_network_link("tap:tap0"), (NetworkLink{Kind::tap, "tap0"}));
    EXPECT_EQ(parse_network_link("tap:" + std::string(15, 'a')).tap_name, std::string(15, 'a'));
    // A tap name may have 15 characters, since Linux keeps interface names in 16 bytes with the
    // terminator. A slash, a second colon and ".." are refused as well, and "peer" must match in
    // full.
    for (const std::string& wrong :
         {std::string(), std::string("tap"), std::string("tap:"), std::string("peers"),
          std::string("tap:a/b"), std::string("tap:a:1"), std::string("tap:.."),
          "tap:" + std::string(16, 'a')})
        EXPECT_THROW(parse_network_link(wrong), UsageError) << wrong;
}

} // namespace
