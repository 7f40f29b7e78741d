// What the cards' cables lead to, as `--net` names it: a peer port inside the guest, or a tap
// device on this machine.
#pragma once

#include "board/network_card.h"

#include <chrono>
#include <memory>
#include <string>

namespace sim {

struct NetworkLink {
    enum class Kind { peer, tap };

    Kind kind = Kind::peer;
    std::string tap_name;

    bool operator==(const NetworkLink&) const = default;
};

// "peer" or "tap:NAME". Throws a UsageError.
NetworkLink parse_network_link(const std::string& text);

// An existing tap device, without packet information: each read or write is one frame. The guest
// is held to the wall clock, so that it answers the machine's stack in time.
class TapLink final : public Wire {
public:
    // Throws a UsageError.
    TapLink(const std::string& name, NetworkCard& card, Clock& clock);
    TapLink(const TapLink&) = delete;

    void carry(std::span<const u8> frame) override;

private:
    using WallClock = std::chrono::steady_clock;

    void attend();
    std::chrono::microseconds lead_over_wall_clock();

    NetworkCard& card_;
    Descriptor device_;
    WallClock::time_point due_;
};

} // namespace sim
