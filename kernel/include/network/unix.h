// The Unix-domain family as the socket layer and the sysctl tree reach it.
#pragma once

struct sysctl_entry;

// Registers the family and its /proc/net entry. Run once by the socket layer's start-up.
void unix_proto_init();

// net/unix.
extern sysctl_entry unix_sysctl_table[];
