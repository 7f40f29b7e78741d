// Control data at the socket level: what a sender's control messages hand to its family, and what
// a receiver is given back as control messages and fresh descriptors. For tasks only.
#pragma once

#include "network/scm.h"
#include "network/socket.h"

// Parses the control messages of a message whose `control` is kernel memory. On an error the
// files already collected are dropped again.
int __scm_send(socket& sock, msghdr& message, scm_data& control);

// Drops the passed files, the last first, and frees their list.
void __scm_destroy(scm_data& control);

// Appends one control message to the caller's control area, cut to the room there is.
int put_cmsg(msghdr& message, int level, int type, u32 length, const void* data);

// Installs the passed files as descriptors of the caller, as many as the room and the free
// descriptors allow, and reports them in one control message. Drops the list.
void scm_detach_fds(msghdr& message, scm_data& control);

// A copy of the list with a reference of its own on every file; null for none, or without memory.
scm_fd_list* scm_fp_dup(const scm_fd_list* list);
