// The socket family that the module "socket_family" registers for the socket layer's tests:
// datagram sockets made in connected pairs, which carry each message with its passed files and the
// sender's credentials to the peer. /proc/net/socket_family shows the layer's counters.
#pragma once

constexpr int TEST_FAMILY = 30;
constexpr const char* TEST_FAMILY_COUNTERS = "/proc/net/socket_family";
