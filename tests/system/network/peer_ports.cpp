// The test network's two cards and their peer ports, without a driver: net_peer's devices put
// frames on a card's cable and take what it sends, and net_registers reads the card's side.
// @net peer
// @net peer
// @module net_peer net_registers
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap 5 'eth.dst == ff:ff:ff:ff:ff:ff' 2

#include "support/harness.h"
#include "support/test_network.h"

using namespace test_network;

namespace {

// Exercises a card and its cable from both ends: writes to a peer port must show up in the card's
// registers, and transmits from the registers must be readable at the port. The first case loads
// the modules that the others rely on. Card state carries over from case to case, so the cases
// enable receiving or clear status bits before judging them, and the last one restores the link it
// cut.
constexpr u16 experimental_type = 0x88b5; // carries no protocol that a decoder would judge
constexpr size_t frame_size = 64;
// Shorter than shortest_sent, so that the padding added on the way out can be seen.
constexpr size_t short_frame_size = 42;
constexpr int poll_patience_ms = 1000;
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};

// A frame whose contents betray a shift or a cut: after the header each byte is the pattern plus
// its offset, so with 'a' the byte at 14 is 'o'. The length must lie between header_size and
// frame_size.
struct frame {
    u8 bytes[frame_size] = {};
    size_t size = frame_size;

    frame(const std::array<u8, address_size>& destination, u8 pattern, size_t length = frame_size)
        : size(length)
    {
        memcpy(bytes, destination.data(), address_size);
        memcpy(bytes + address_size, peer_address, address_size);
        bytes[12] = experimental_type >> 8;
        bytes[13] = experimental_type & 0xff;
        for (size_t at = header_size; at < size; ++at)
            bytes[at] = static_cast<u8>(pattern + at);
    }
};

void load_modules()
{
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("net_registers"), 0);
}

// The view points into the frame, which must outlive it. Its length is explicit, so zero bytes do
// not end it.
std::string_view text_of(const frame& sent)
{
    return {reinterpret_cast<const char*>(sent.bytes), sent.size};
}

} // namespace

TEST_CASE_IN_INIT(loading)
{
    load_modules();
}

TEST_CASE(a_written_frame_reaches_its_card_alone)
{
    card_access first(0), second(1);
    CHECK(first.address() != second.address());
    CHECK(first.read(card::status) & card::link);
    // Both cards receive, so an idle first card shows that the frame stayed on the other cable and
    // not that the card was switched off.
    for (const card_access* card : {&first, &second})
        card->write(card::control, card::receive);

    descriptor peer{open_misc_device(peer_names[1])};
    const frame sent(second.address(), 'a');
    CHECK_EQ(sys::write(peer, sent.bytes, sent.size), static_cast<long>(sent.size));
    CHECK_EQ(first.read(card::status) & card::received, 0U);
    CHECK_EQ(second.read(card::status) & card::received, card::received);
    CHECK_EQ(second.take_received(), text_of(sent));
    CHECK_EQ(second.read(card::status) & card::received, 0U);

    // The write succeeds because the cable accepts the frame, but the second card passes over one
    // addressed to the first.
    const frame elsewhere(first.address(), 'b');
    CHECK_EQ(sys::write(peer, elsewhere.bytes, elsewhere.size), static_cast<long>(sent.size));
    CHECK_EQ(second.read(card::receive_length), 0U);
    // One byte less than a header and one more than the longest frame are the nearest lengths
    // outside the accepted range.
    for (size_t wrong : {header_size - 1, longest_frame + 1})
        CHECK_EQ(sys::write(peer, sent.bytes, wrong), -EINVAL, "%zu bytes", wrong);
}

TEST_CASE(a_sent_frame_wakes_a_reader_of_the_peer)
{
    card_access card(0);
    card.write(card::control, card::receive);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    char bytes[window_size];
    CHECK_EQ(sys::read(peer, bytes, sizeof bytes), -EAGAIN);

    // The capture check counts two broadcast frames, which are the two transmits of this frame
    // below.
    const frame sent(std::array<u8, address_size>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 'c',
                     short_frame_size);
    pid_t reader = spawn([&] {
        // Opened without O_NONBLOCK, so the read sleeps until the card sends.
        descriptor blocking{open_misc_device(peer_names[0])};
        char received[window_size];
        CHECK_EQ(sys::read(blocking, received, sizeof received), static_cast<long>(shortest_sent));
        std::string_view padded{received, shortest_sent};
        CHECK_EQ(padded.substr(0, sent.size), text_of(sent));
        CHECK_EQ(padded.find_first_not_of('\0', sent.size), std::string_view::npos);
    });
    // Gives the child time to reach its read, so that the write meets a waiting reader.
    sleep_ms(50);
    const frame injected(card.address(), 'e');
    CHECK_EQ(sys::write(peer, injected.bytes, injected.size), static_cast<long>(injected.size),
             "while a reader waits");
    CHECK_EQ(card.take_received(), text_of(injected));
    card.transmit(text_of(sent));
    CHECK_EQ(wait_for(reader), 0);
    CHECK_EQ(card.read(card::status) & (card::sent | card::busy | card::error), card::sent);

    card.transmit(text_of(sent));
    poll_record waiting{.descriptor = peer, .events = POLLIN};
    CHECK_EQ(sys::poll(&waiting, 1, poll_patience_ms), 1);
    CHECK_EQ(waiting.returned_events, POLLIN);
    // A short read uses up its whole frame. The -EAGAIN that follows also shows that the frame
    // taken by the child is not queued here a second time.
    CHECK_EQ(sys::read(peer, bytes, header_size), static_cast<long>(header_size));
    CHECK_EQ(sys::read(peer, bytes, sizeof bytes), -EAGAIN, "the rest of the frame is gone");
}

TEST_CASE(a_cut_link_carries_nothing)
{
    needs_simulator();
    card_access card(0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    // Writing ones clears these status bits, so the exact comparison after the cut sees
    // link_changed alone.
    card.write(card::status, card::sent | card::link_changed | card::error);
    simulator("net 0 link down");
    CHECK_EQ(card.read(card::status), card::link_changed);

    const frame sent(card.address(), 'd');
    CHECK_EQ(sys::write(peer, sent.bytes, sent.size), static_cast<long>(sent.size));
    CHECK_EQ(card.read(card::receive_length), 0U);
    card.transmit(text_of(sent));
    sleep_ms(10);
    // The transmit finishes, but with the error bit beside sent, as there is no link to carry the
    // frame.
    CHECK_EQ(card.read(card::status), card::link_changed | card::sent | card::error);
    char bytes[window_size];
    CHECK_EQ(sys::read(peer, bytes, sizeof bytes), -EAGAIN);

    simulator("net 0 link up");
    CHECK_EQ(card.read(card::status) & card::link, card::link);
}
