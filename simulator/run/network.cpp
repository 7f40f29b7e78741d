#include "run/network.h"

#include "support/log.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace sim {

namespace {

using namespace std::chrono_literals;

// Frames wait at most this long for the guest, in simulated and in wall time.
constexpr auto period = 1ms;
constexpr auto most_catching_up = 100ms;
constexpr std::string_view tap_prefix = "tap:";

// The host's request that attaches a descriptor of /dev/net/tun to a device, and its flags.
constexpr unsigned long attach_request = _IOW('T', 202, int);
constexpr short tap_device = 0x0002;
constexpr short no_packet_information = 0x1000;

// As the host's kernel checks interface names.
bool is_interface_name(const std::string& name)
{
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find_first_of("/: \t\n") == std::string::npos;
}

} // namespace

NetworkLink parse_network_link(const std::string& text)
{
    if (text == "peer")
        return {.kind = NetworkLink::Kind::peer};
    if (text.starts_with(tap_prefix)) {
        std::string name = text.substr(tap_prefix.size());
        if (!is_interface_name(name))
            throw UsageError("--net " + text + ": not a name for a network interface");
        return {.kind = NetworkLink::Kind::tap, .tap_name = std::move(name)};
    }
    throw UsageError("--net " + text + ": expected peer or tap:NAME");
}

TapLink::TapLink(const std::string& name, NetworkCard& card, Clock& clock)
    : card_(card), due_(WallClock::now())
{
    const std::string subject = "tap " + name;
    // Attaching would make a new device where none is: only an existing one is wanted.
    if (if_nametoindex(name.c_str()) == 0)
        throw UsageError(subject + ": there is no such network interface");
    device_ = Descriptor(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!device_.is_open())
        throw system_failure(subject + ": /dev/net/tun");
    ifreq request{};
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    request.ifr_flags = tap_device | no_packet_information;
    if (ioctl(device_.get(), attach_request, &request) < 0)
        throw system_failure(subject);

    card.connect(*this);
    clock.repeat(std::chrono::duration_cast<std::chrono::microseconds>(period).count() *
                     microsecond,
                 [this] { attend(); });
}

// A full queue on the machine's side loses the frame, as a busy wire would.
void TapLink::carry(std::span<const u8> frame)
{
    [[maybe_unused]] const ssize_t written = write(device_.get(), frame.data(), frame.size());
}

// Frames that the card has no room for stay in the tap until the guest has made some: a burst
// longer than the card's queue reaches it whole, as from a switch that buffers.
void TapLink::attend()
{
    const bool room = !card_.full();
    pollfd device{.fd = device_.get(), .events = room ? short{POLLIN} : short{0}, .revents = 0};
    const auto lead = lead_over_wall_clock();
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(lead);
    const timespec patience{.tv_sec = whole_seconds.count(),
                            .tv_nsec = std::chrono::nanoseconds(lead - whole_seconds).count()};
    if (ppoll(&device, 1, &patience, nullptr) <= 0 || !room)
        return;
    std::array<u8, NetworkCard::window_size> frame;
    for (ssize_t size;
         !card_.full() && (size = read(device_.get(), frame.data(), frame.size())) > 0;)
        card_.arrive(std::span(frame).first(std::size_t(size)));
}

// Time lost to a slow host or a debugger is not made up for.
std::chrono::microseconds TapLink::lead_over_wall_clock()
{
    const auto now = WallClock::now();
    due_ = std::max(due_ + period, now - most_catching_up);
    return std::max(std::chrono::ceil<std::chrono::microseconds>(due_ - now), 0us);
}

} // namespace sim
