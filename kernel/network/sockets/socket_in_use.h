// The socket of a descriptor, held for the scope of a system call.
#pragma once

#include "network/socket_layer.h"

struct socket_in_use {
    explicit socket_in_use(unsigned descriptor) : sock(socki_lookup(descriptor, error, file)) {}

    ref<open_file> file;
    int error = 0;
    socket* sock; // null with `error`
};
