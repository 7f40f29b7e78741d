// Copies each frame that leaves the loopback device to the simulator's capture port, so that a run
// with a capture file records the traffic between programs on this machine. It stays loaded.

#include "core/bottom_half.h"
#include "core/module.h"
#include "network/netdevice.h"
#include "network/skbuff.h"
#include "test_net_hardware.h"

using namespace test_net::hardware;

namespace {

int record(skbuff& buffer, netdevice&, pack_handler&)
{
    if (buffer.pkt_class == packet_class::outgoing && capture::present.read()) {
        // lo has no queue, so its taps run with bottom halves allowed; one that sends on lo
        // between the copy and the length would leave its own bytes in this frame's window.
        bottom_half_guard held;
        const size_t size = buffer.len < capture::window_size ? buffer.len : capture::window_size;
        copy_to_window(capture::window, buffer.data, size);
        capture::frame_length.write(size);
    }
    kfree_skb(buffer);
    return 0;
}

constinit pack_handler tap = {.type = be16::from_host(ETH_P_ALL),
                              .dev = &loopback_dev,
                              .func = record,
                              .data = nullptr,
                              .link = {}};

} // namespace

int init_module()
{
    dev_add_pack(tap);
    module_use_get(&this_module);
    return 0;
}
