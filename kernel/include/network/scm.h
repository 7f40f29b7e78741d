// The control data of one message at the socket level: files passed with it and the sender's
// credentials. The sending task fills the record and the family carries it to the receiver; each
// record belongs to one call and is never shared.
#pragma once

#include "abi/socket.h"
#include "vfs/forward.h"

constexpr int SCM_MAX_FILES = 255;

// Each file holds one reference. Allocated with `kmalloc`.
struct scm_fd_list {
    s32 count;
    open_file* files[SCM_MAX_FILES];
};

struct scm_data {
    credentials creds;
    scm_fd_list* fd_list; // or null
    u32 sequence;
};
