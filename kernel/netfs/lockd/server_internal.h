// What the server's file table asks of its blocks and shares when it frees a host's resources.
#pragma once

#include "netfs/lockd/server.h"

// Under the file's semaphore. A null host stands for every host; blocks are matched by the
// address of their host, since the client that asked for them is known by its address.
void nlmsvc_release_blocks(nlm_file_entry& file, const nlm_peer_host* host);
void nlmsvc_release_shares(nlm_file_entry& file, const nlm_peer_host* host);
