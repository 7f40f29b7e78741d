// Compiles every record that the network and the network file system share, so that their sizes
// and layouts are checked from the start, before any code uses them.

#include "abi/arp.h"
#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "abi/socket.h"
#include "abi/unix.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"
#include "network/dst.h"
#include "network/inet_device.h"
#include "network/inet_sock.h"
#include "network/ip_options.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/route.h"
#include "network/scm.h"
#include "network/skbuff.h"
#include "network/sock.h"
#include "network/socket.h"
#include "network/tcp.h"
#include "network/tcp_control_block.h"
#include "network/transport.h"
#include "network/unix_sock.h"
#include "vfs/inode.h"

// A socket lives in its inode; each family's area and each layer's buffer record fits its room.
static_assert(sizeof(socket) <= sizeof(inode::fs_part));
static_assert(sizeof(unix_sock_area) <= SOCK_FAMILY_AREA);
static_assert(sizeof(inet_sock_area) <= SOCK_FAMILY_AREA);
static_assert(sizeof(unix_skb_control) <= SKB_CONTROL_AREA);
static_assert(IPV4_CONTROL_PART + sizeof(tcp_segment_info) <= SKB_CONTROL_AREA);

// Network order is the wire's: the /proc reports print 127.0.0.1 as the raw word 0100007F.
static_assert(INADDR_LOOPBACK.raw() == 0x0100007f && INADDR_LOOPBACK.host() == 0x7f000001);
static_assert(to_be16(0x0800).raw() == 0x0008);
